#pragma once

// The version of the mervalox headers, for code that must build against more than one release.
// The build reads these three numbers; the library's SONAME carries the major one.
#define MERVALOX_VERSION_MAJOR 1
#define MERVALOX_VERSION_MINOR 0
#define MERVALOX_VERSION_PATCH 0

// One number that orders versions: 10000 * major + 100 * minor + patch (1.0.0 is 10000).
#define MERVALOX_VERSION \
  (MERVALOX_VERSION_MAJOR * 10000 + MERVALOX_VERSION_MINOR * 100 + MERVALOX_VERSION_PATCH)

#define MERVALOX_VERSION_TEXT_(number) #number
#define MERVALOX_VERSION_TEXT(number) MERVALOX_VERSION_TEXT_(number)
// "1.0.0".
#define MERVALOX_VERSION_STRING                 \
  MERVALOX_VERSION_TEXT(MERVALOX_VERSION_MAJOR) \
  "." MERVALOX_VERSION_TEXT(MERVALOX_VERSION_MINOR) "." MERVALOX_VERSION_TEXT(MERVALOX_VERSION_PATCH)
