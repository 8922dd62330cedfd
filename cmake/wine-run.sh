#!/bin/sh
# Runs a Windows program under Wine, as ctest's emulator:  wine-run.sh PREFIX PROGRAM [ARGS...]
# Exits with the program's status; a program ended by an unhandled exception fails.
set -eu
[ $# -ge 2 ] || { echo "usage: $0 PREFIX PROGRAM [ARGS...]" >&2; exit 2; }
# Wine wants the prefix as an absolute path.
mkdir -p "$(dirname "$1")"
prefix=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
shift

wine=${WINE:-wine}
wineserver=${WINESERVER:-wineserver}
export WINEPREFIX="$prefix"
export WINEDEBUG=-all
# winedbg off: with it, a crashing program prints a backtrace and ends with status 0. Mono and
# Gecko off: making the prefix must neither download nor ask anything.
export WINEDLLOVERRIDES="winedbg.exe=d;mscoree=d;mshtml=d${WINEDLLOVERRIDES:+;$WINEDLLOVERRIDES}"

# Wine's own output, and that of the server and the service processes it starts, goes here.
log="$prefix.log"

# Tests started at once on a fresh prefix wait for the first to make it. The server that making
# it starts is not a lasting one; it is let go, to be replaced by the one below.
if [ ! -f "$prefix/system.reg" ]; then
  flock "$prefix.lock" sh -c '[ -f "$WINEPREFIX/system.reg" ] || { "$1" wineboot --init && "$2" -w; }' \
    sh "$wine" "$wineserver" >>"$log" 2>&1 ||
    { echo "$0: cannot make the Wine prefix $prefix; see $log" >&2; exit 125; }
fi

# One server for the whole run keeps each start cheap; it ends itself a minute after the last
# program (status 2: one is already running).
"$wineserver" -p60 >>"$log" 2>&1 </dev/null || [ $? -eq 2 ] ||
  { echo "$0: cannot start $wineserver for $prefix; see $log" >&2; exit 125; }

# Wine's service processes (services.exe, explorer.exe...) inherit the program's output and keep
# it open for a while after the program ends; ctest would wait for them. The program writes to
# files that are shown after.
out=$(mktemp)
err=$(mktemp)
trap 'rm -f "$out" "$err"' EXIT
status=0
"$wine" "$@" >"$out" 2>"$err" </dev/null || status=$?
cat "$out"
cat "$err" >&2
exit "$status"
