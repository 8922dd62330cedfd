#!/bin/sh
# check-exports.sh NM LIBRARY EXPECTED : passes when the exported symbols of the shared LIBRARY
# that are ours are exactly the demangled names listed in EXPECTED, one a line: its public
# interface, nothing of what it keeps inside. Ours is every symbol that names a quorl:: type or
# function (a std:: template of our types too) and every C symbol; the copies of the standard
# library's own templates and objects that the toolchain leaves visible are not compared. What
# stays hidden never shows here, so a change inside a library leaves its list alone.
set -eu
nm=$1 library=$2 expected=$3
actual=$("$nm" -D --defined-only -C "$library" |
  sed -n 's/^[0-9a-fA-F]* [A-Za-z] //p' |
  awk 'index($0, "quorl::") > 0 || index($0, "std::") == 0' |
  LC_ALL=C sort -u)
if ! printf '%s\n' "$actual" | LC_ALL=C diff -u "$expected" - ; then
  echo "FAIL: the exported symbols of $library differ from $expected (- listed, + exported)" >&2
  exit 1
fi
echo "$library exports $(printf '%s\n' "$actual" | wc -l) symbols of its own, as listed"
