// The export macro of the IPC runtime library: what it marks is seen outside the shared library,
// and nothing else is. Empty where QUORL_IPC_STATIC is defined (a static build).
#pragma once

#if defined(QUORL_IPC_STATIC)
#define QUORL_IPC_API
#elif defined(_WIN32)
#if defined(QUORL_IPC_BUILDING)
#define QUORL_IPC_API __declspec(dllexport)
#else
#define QUORL_IPC_API __declspec(dllimport)
#endif
#else
#define QUORL_IPC_API __attribute__((visibility("default")))
#endif
