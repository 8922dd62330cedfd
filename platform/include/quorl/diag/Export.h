#pragma once

// Export macro of the diagnostics facility.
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
