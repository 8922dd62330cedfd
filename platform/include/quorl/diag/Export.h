// The export macro of the diagnostics library: what it marks is seen outside the shared library,
// and nothing else is. Empty where QUORL_DIAG_STATIC is defined (a static build).
#pragma once

#if defined(QUORL_DIAG_STATIC)
#define QUORL_DIAG_API
#elif defined(_WIN32)
#if defined(QUORL_DIAG_BUILDING)
#define QUORL_DIAG_API __declspec(dllexport)
#else
#define QUORL_DIAG_API __declspec(dllimport)
#endif
#else
#define QUORL_DIAG_API __attribute__((visibility("default")))
#endif
