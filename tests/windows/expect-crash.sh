#!/bin/sh
# expect-crash.sh COMMAND... : passes when COMMAND runs the crash probe, which starts and then
# fails. Proves that the emulator reports a crashed program as failed rather than passed.
out=$("$@" 2>&1)
status=$?
printf '%s\n' "$out"
case "$out" in
  *"crash probe: started"*) ;;
  *) echo "FAIL: the probe never started" >&2; exit 1 ;;
esac
if [ "$status" -eq 0 ]; then
  echo "FAIL: the probe crashed and the run still ended with status 0" >&2
  exit 1
fi
echo "the crash ended the run with status $status"
