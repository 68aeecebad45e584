#!/usr/bin/env bash
# Ctrl-C during a pulse of rs232-relais-ctl.exe under Wine (which hands
# SIGINT on as the console's Ctrl-C): the relay is switched back at once, the
# call ends with status 130 and says so. Run by ctest within
# scripts/windows-tests.sh, which starts the simulated card as COM5.
# Usage: ctl_interrupt.sh PROGRAM
set -euo pipefail
Program=$1
Log=${RELAIS_TEST_LOG_FILE:?run by scripts/windows-tests.sh}
Root=$(cd "$(dirname "$0")/../.." && pwd)
Out=$(mktemp)
trap 'rm -f "$Out"' EXIT

Start=$(($(wc -c <"$Log") + 1))
COM1=COM5 "$Root/scripts/wine-run.sh" "$Program" --port COM1 pulse 3 --ms 60000 >"$Out" 2>&1 &
Wine=$!
# The way there has reached the card: the pulse's wait has begun.
for _ in $(seq 200); do
    tail -c +"$Start" "$Log" | grep -q 'rx 33' && break
    sleep 0.05
done
tail -c +"$Start" "$Log" | grep -q 'rx 33' || { echo "the pulse did not begin"; cat "$Out"; kill "$Wine"; exit 1; }
kill -INT "$Wine"
Status=0
wait "$Wine" || Status=$?
cat "$Out"
[ "$Status" = 130 ] || { echo "status $Status, not 130"; exit 1; }
grep -q 'ended by signal 2 during the pulse; relay 3 switched back' "$Out" || exit 1
[ "$(tail -c +"$Start" "$Log" | grep -c 'rx 33')" = 2 ] || { echo "no way back"; tail -c +"$Start" "$Log"; exit 1; }
echo "switched back after Ctrl-C"
