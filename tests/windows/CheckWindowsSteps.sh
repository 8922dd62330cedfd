#!/usr/bin/env bash
# Holds docs/windows.md's steps for Windows to what the unpacked package shows under Wine, where
# Wine can show it: the folder's entries (step 0), the line of jdf-encode with no server (step 1)
# and the number of tests the package's pipe_process_tests runs with the step's filter (step 5).
#   CheckWindowsSteps.sh WINDOWS_MD UNPACKED_DIR WINE_PREFIX WINE_RUN
set -euo pipefail
doc=$1 unpacked=$2 wine_prefix=$3 wine_run=$4
fail() {
  echo "docs/windows.md: $*" >&2
  exit 1
}
trees=("$unpacked"/mervalox-*-win64)
[ ${#trees[@]} -eq 1 ] && [ -d "${trees[0]}" ] || fail "no unpacked package in $unpacked (windows_package makes it)"
tree=${trees[0]}
export WINEPATH="Z:${tree//\//\\}\\bin"  # set PATH=%CD%\bin;%PATH%
cd "$tree"

# The text after "expect: " on the line that follows the first line equal to `command`.
expected_after() {
  awk -v command="$1" '$0 == command { found = 1; next }
                       found && /expect: / { sub(/.*expect: /, ""); print; exit }' "$doc" | tr -d '\r'
}

entries="$(ls -1 | paste -sd, | sed 's/,/, /g')"
[ "$(expected_after 'dir /b')" = "$entries (one a line)" ] ||
  fail "step 0 expects '$(expected_after 'dir /b')', the package holds $entries"

# The pipe name stands for the user's SID; a pipe of its own, as tests run at once in one prefix.
said="$(MERVALOX_PIPE_NAME='\\.\pipe\mervalox-S-1-5-21-0-0-0-1000-MERVALOX' "$wine_run" "$wine_prefix" \
  bin/jdf-encode.exe q3-report.pdf 2>&1 | tr -d '\r')" && fail "jdf-encode with no server exited 0"
pattern="$(expected_after 'bin\jdf-encode.exe q3-report.pdf' | sed -e 's/[][\.*^$()+?{}|]/\\&/g' -e 's/S-\\\.\\\.\\\./S-[0-9-]*/')"
grep -qxE -- "$pattern" <<<"$said" || fail "step 1 expects '$(expected_after 'bin\jdf-encode.exe q3-report.pdf')', jdf-encode said '$said'"

command="$(grep -m1 '^tests\\pipe_process_tests.exe ' "$doc" | tr -d '\r')"
[ -n "$command" ] || fail "no step runs tests\\pipe_process_tests.exe"
filter="${command#tests\\pipe_process_tests.exe }"
listed="$("$wine_run" "$wine_prefix" tests/pipe_process_tests.exe "$filter" --gtest_list_tests | tr -d '\r')"
count="$(grep -c '^  ' <<<"$listed")"
grep -q "^\"\[  PASSED  \] $count tests\.\"" <<<"$(expected_after "$command")" ||
  fail "step 5 expects '$(expected_after "$command")', $command runs $count tests"
echo "docs/windows.md: steps 0, 1 and 5 show what the package prints"
