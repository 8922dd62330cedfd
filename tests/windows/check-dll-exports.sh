#!/bin/sh
# check-dll-exports.sh OBJDUMP CXXFILT DLL EXPECTED : passes when the DLL's export table holds
# exactly the demangled names listed in EXPECTED, one a line: the public API, and nothing of the
# classes the library keeps to itself.
set -eu
objdump=$1 cxxfilt=$2 dll=$3 expected=$4
actual=$("$objdump" -p "$dll" |
  sed -n '/^\[Ordinal\/Name Pointer\] Table/,/^$/s/^[[:space:]]*\[ *[0-9]*\] //p' |
  "$cxxfilt" | LC_ALL=C sort)
if ! printf '%s\n' "$actual" | LC_ALL=C diff -u "$expected" - ; then
  echo "FAIL: the export table of $dll differs from $expected (- expected, + exported)" >&2
  exit 1
fi
echo "$dll exports $(printf '%s\n' "$actual" | wc -l) names, as expected"
