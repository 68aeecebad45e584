#!/bin/sh
# The bridge's systemd unit as the package installs it passes
# systemd-analyze verify, with the program at its installed place replaced by
# the one built here (the machine need not have the package).
# Usage: test_unit.sh UNIT PROGRAM
set -eu
UNIT=$1
PROGRAM=$2
WORK=$(mktemp -d "${TMPDIR:-/tmp}/relais-unit.XXXXXX")
trap 'rm -rf "$WORK"' EXIT
grep -q '^ExecStart=/usr/bin/rs232-relais-bridge --config /etc/rs232-relais/bridge.conf$' "$UNIT"
grep -q '^Type=notify$' "$UNIT"
grep -q '^RestartPreventExitStatus=2 10$' "$UNIT"
# A hung loop misses the watchdog's pings: the restart must cover that.
grep -q '^WatchdogSec=' "$UNIT"
grep -Eq '^Restart=(on-failure|on-abnormal|on-watchdog|always)$' "$UNIT"
# A start that keeps failing (a busy port: exit 4) ends in the start limit:
# the restarts within the limit's interval must reach its burst. Without the
# settings systemd's defaults (10 s, 5 starts) are never reached at RestartSec.
setting() { sed -n "s/^$1=//p" "$UNIT" | tail -1; }
micro() { systemd-analyze timespan "$1" | sed -n 's/^ *μs: //p'; }
RESTART=$(micro "$(setting RestartSec)")
INTERVAL=$(micro "$(setting StartLimitIntervalSec | grep . || echo 10s)")
BURST=$(setting StartLimitBurst | grep . || echo 5)
if [ $(((BURST - 1) * RESTART)) -ge "$INTERVAL" ]; then
  echo "restarts every $RESTART us never reach $BURST starts in $INTERVAL us: a busy port restarts for ever"
  exit 1
fi
# Not sooner than every 10 s, and given up within a few minutes.
[ "$RESTART" -ge 10000000 ] || { echo "RestartSec below 10 s"; exit 1; }
[ $(((BURST - 1) * RESTART)) -le 300000000 ] || { echo "a failing start tried for more than 5 min"; exit 1; }
sed "s|/usr/bin/rs232-relais-bridge|$PROGRAM|" "$UNIT" > "$WORK/rs232-relais-bridge.service"
# The manual page is checked by its own test; here it is not installed.
OUT=$(systemd-analyze verify --man=no "$WORK/rs232-relais-bridge.service" 2>&1) || { echo "$OUT"; exit 1; }
if [ -n "$OUT" ]; then echo "$OUT"; exit 1; fi
# The hardening, as systemd rates it (lower is better; "OK" is up to 4.9).
systemd-analyze security --offline=yes "$WORK/rs232-relais-bridge.service" | tail -1
systemd-analyze security --offline=yes --threshold=30 "$WORK/rs232-relais-bridge.service" >/dev/null
echo "ok: the unit verifies"
