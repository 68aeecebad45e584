#!/usr/bin/env bash
# Takes pictures of the three windows from the current build, on a virtual X
# server (Xvfb) with openbox, the program talking to the simulated card:
#   docs/control-window.png  docs/settings-window.png  docs/about-window.png
# and the bridge's page in a browser: docs/bridge-page.png and, on a phone's
# width, docs/bridge-page-phone.png
# Usage: scripts/screenshots.sh [build directory, default build]
set -euo pipefail
cd "$(dirname "$0")/.."
REPO=$(pwd)
BUILD=$(cd "${1:-build}" && pwd)
PROGRAM=$BUILD/app/rs232-relais
SIM=$BUILD/card-simulator/rs232-relais-card-simulator
for F in "$PROGRAM" "$SIM"; do
  [ -x "$F" ] || { echo "screenshots.sh: $F is missing; build first (./run.sh or ./test.sh)" >&2; exit 1; }
done

WORK=$(mktemp -d "${TMPDIR:-/tmp}/relais-screenshots.XXXXXX")
PIDS=()
cleanup() {
  for ((I = ${#PIDS[@]} - 1; I >= 0; I--)); do kill "${PIDS[I]}" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

# wait_for <what> <command...>: polls the command for up to 20 s.
wait_for() {
  local What=$1; shift
  for _ in $(seq 400); do
    "$@" >/dev/null 2>&1 && return 0
    sleep 0.05
  done
  echo "screenshots.sh: timed out waiting for $What" >&2
  exit 1
}

exec 3>"$WORK/display"
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp >"$WORK/xvfb.log" 2>&1 &
PIDS+=($!)
exec 3>&-
wait_for "Xvfb" grep -q . "$WORK/display"
export DISPLAY=:$(cat "$WORK/display")
unset QT_QPA_PLATFORM
openbox --sm-disable >"$WORK/openbox.log" 2>&1 &
PIDS+=($!)
wait_for "openbox" sh -c 'xprop -root _NET_SUPPORTING_WM_CHECK | grep -q "window id"'

# The card at its default 1200 baud, as a user's card: the program reads its
# answers a byte or a few at a time, each read a line of its own.
"$SIM" --link "$WORK/card" --control "$WORK/control" --log "$WORK/card.log" >/dev/null 2>&1 &
PIDS+=($!)
wait_for "the simulated card" test -L "$WORK/card"
mkdir "$WORK/run"
cp "$REPO"/example/{Init.txt,ledon.bmp,ledoff.bmp} "$WORK/run/"
# The other ports in the work folder: nothing reaches a system device.
(cd "$WORK/run" && COM1="$WORK/card" COM2="$WORK/no-COM2" COM3="$WORK/no-COM3" COM4="$WORK/no-COM4" \
  exec "$PROGRAM") >"$WORK/program.log" 2>&1 &
PIDS+=($!)

window() { xdotool search --onlyvisible --name "^$1\$" | head -1; }
# click <window> <x> <y>: the pointer is moved and checked before the click.
click() {
  local X Y
  eval "$(xwininfo -id "$1" | awk '/Absolute upper-left X/ {print "X=" $4} /Absolute upper-left Y/ {print "Y=" $4}')"
  xdotool mousemove $((X + $2)) $((Y + $3))
  wait_for "the pointer" sh -c "xdotool getmouselocation | grep -q 'x:$((X + $2)) y:$((Y + $3)) '"
  xdotool click 1
}
# shoot <window> <file>: the window with its frame, from the whole screen.
shoot() {
  local X Y W H L R T B
  eval "$(xwininfo -id "$1" | awk '/Absolute upper-left X/ {print "X=" $4} /Absolute upper-left Y/ {print "Y=" $4}
                                 /Width:/ {print "W=" $2} /Height:/ {print "H=" $2}')"
  read -r L R T B < <(xprop -id "$1" _NET_FRAME_EXTENTS | sed 's/.*= //; s/,//g')
  import -window root -crop "$((W + L + R))x$((H + T + B))+$((X - L))+$((Y - T))" +repage "$2"
  echo "wrote $2"
}
log_has() { grep -q "$1" "$WORK/card.log"; }

wait_for "the control window" window RS232-Relais-Velmora
CONTROL=$(window RS232-Relais-Velmora)
wait_for "the first \"0\" at the card" log_has 'rx 30'
click "$CONTROL" 52 112     # Relais1
wait_for "relay 1" log_has 'tx 14 "Relais 1 EIN'
click "$CONTROL" 292 112    # Relais4
wait_for "relay 4" log_has 'tx 14 "Relais 4 EIN'
# Let the window repaint the last LED and the answer's last byte: two looks
# a moment apart that agree.
settled() {
  import -window "$1" "$WORK/look1.png" && sleep 0.3 && import -window "$1" "$WORK/look2.png" &&
    cmp -s <(convert "$WORK/look1.png" rgb:-) <(convert "$WORK/look2.png" rgb:-)
}
wait_for "the window to settle" settled "$CONTROL"
shoot "$CONTROL" docs/control-window.png

click "$CONTROL" 72 268     # Konfiguration
wait_for "the settings window" window Einstellungen
SETTINGS=$(window Einstellungen)
wait_for "the settings window to be active" sh -c "xdotool getactivewindow | grep -qx $SETTINGS"
shoot "$SETTINGS" docs/settings-window.png
click "$SETTINGS" 260 288   # Abbruch
wait_for "the settings window to close" sh -c "! xdotool search --onlyvisible --name '^Einstellungen\$'"

click "$CONTROL" 208 268    # About
wait_for "the information window" window 'About the Author\.\.\.'
ABOUT=$(window 'About the Author\.\.\.')
wait_for "the information window to be active" sh -c "xdotool getactivewindow | grep -qx $ABOUT"
shoot "$ABOUT" docs/about-window.png

# The bridge's page, in headless chromium as its browser test drives it.
/usr/bin/python3 tests/bridge/test_page.py --bridge "$BUILD/bridge/rs232-relais-bridge" \
  --sim "$SIM" --screenshot docs/bridge-page.png --phone-screenshot docs/bridge-page-phone.png \
  test_a_click_on_a_relay_reaches_the_card_and_lights_its_led
