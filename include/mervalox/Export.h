#pragma once

// Export macro of the mervalox library: exactly what carries it is visible to its users.
#if defined(MERVALOX_STATIC)
#define MERVALOX_API
#elif defined(_WIN32)
#if defined(MERVALOX_BUILDING)
#define MERVALOX_API __declspec(dllexport)
#else
#define MERVALOX_API __declspec(dllimport)
#endif
#else
#define MERVALOX_API __attribute__((visibility("default")))
#endif
