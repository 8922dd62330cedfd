#!/usr/bin/env bash
# Builds the README's two programs with its own Windows commands against the unpacked ZIP package
# and runs them under Wine as its steps say: without the package's bin on the search path the
# client does not start; with it the server serves and the client gets its ticket.
#   ReadmePrograms.sh UNPACKED_DIR README CXX WINE_PREFIX WORK_DIR WINE_RUN
set -euo pipefail
unpacked=$1 readme=$2 cxx=$3 wine_prefix=$4 work=$5 wine_run=$6
fail() {
  echo "$*" >&2
  exit 1
}

trees=("$unpacked"/mervalox-*-win64)
[ ${#trees[@]} -eq 1 ] && [ -d "${trees[0]}" ] || fail "no unpacked package in $unpacked (windows_package makes it)"
tree=${trees[0]}
rm -rf "$work"
mkdir -p "$work"
cd "$work"

awk '/^```cpp$/ { n++; file = (n == 1 ? "server" : n == 2 ? "client" : n) ".cpp"; next }
     /^```$/ { file = ""; next }
     file != "" { print > file }' "$readme"
[ -f client.cpp ] && [ ! -f 3.cpp ] || fail "the README has not exactly two C++ blocks"
# The README's cmd.exe block that builds them, its g++ lines as they stand but for the compiler's
# name and the package's place.
build_lines="$(awk '/^```bat$/ { block = ""; inside = 1; next }
                    /^```$/ { if (inside && block ~ /g\+\+ -std=c\+\+20 server.cpp/) print block; inside = 0; next }
                    inside { block = block $0 "\n" }' "$readme" | grep '^g++ ' || true)"
[ "$(grep -c . <<<"$build_lines")" -eq 2 ] || fail "the README has no cmd.exe block that builds server.exe and client.exe"
while IFS= read -r line; do
  line="${line//DIR\\/$tree/}"
  line="${line//\\//}"
  # word splitting of the README's command line is wanted
  # shellcheck disable=SC2086
  "$cxx" ${line#g++ } || fail "the README's build command failed: $line"
done <<<"$build_lines"

# Without the package's bin/ on the search path the DLLs are not found: the program does not start.
status=0
"$wine_run" "$wine_prefix" ./client.exe >client-alone.out 2>&1 || status=$?
[ "$status" -eq 53 ] || fail "client.exe without the DLLs on PATH exited with $status, not 53: $(cat client-alone.out)"

# As wine-run.sh runs a program, but in the background, and with the package's bin/ on PATH
# (set PATH=DIR\bin;%PATH%). A pipe of its own: tests run at once in one Wine prefix.
WINEPREFIX="$(cd "$wine_prefix" && pwd)"
export WINEPREFIX WINEDEBUG=-all WINEDLLOVERRIDES="winedbg.exe=d;mscoree=d;mshtml=d"
export WINEPATH="Z:${tree//\//\\}\\bin"
export MERVALOX_PIPE_NAME='\\.\pipe\mervalox-test-readme-programs'
wine ./server.exe >server.out 2>&1 </dev/null &
server=$!
trap 'kill -KILL "$server" 2>/dev/null || true' EXIT
for _ in $(seq 600); do
  grep -q "serving until" server.out && break
  kill -0 "$server" 2>/dev/null || fail "the README's server ended: $(cat server.out)"
  sleep 0.1
done
grep -q "serving until" server.out || fail "the README's server did not start within 60 s: $(cat server.out)"
out="$(wine ./client.exe </dev/null)" || fail "the README's client failed: $out"
[ "$(tr -d '\r' <<<"$out")" = "<JDF .../>" ] || fail "the README's client wrote '$out'"
# Wine delivers no Ctrl-C to a program without a console of its own: the server is ended.
kill -TERM "$server"
wait "$server" || true
trap - EXIT  # reaped: its pid may belong to another process from now on
echo "the README's programs built against the unpacked package and ran under Wine"
