// The export macro of the ticket-settings module: what it marks is seen outside the shared library,
// and nothing else is. Empty where PALLONDRA_STATIC is defined (a static build).
#pragma once

#if defined(PALLONDRA_STATIC)
#define PALLONDRA_API
#elif defined(_WIN32)
#if defined(PALLONDRA_BUILDING)
#define PALLONDRA_API __declspec(dllexport)
#else
#define PALLONDRA_API __declspec(dllimport)
#endif
#else
#define PALLONDRA_API __attribute__((visibility("default")))
#endif
