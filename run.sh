#!/usr/bin/env bash
# Builds the program and starts it in the per-user folder
# ($XDG_CONFIG_HOME/rs232-relais, by default ~/.config/rs232-relais), which
# holds "Init.txt" and the two LED bitmaps; the program makes it on first use
# and copies the example files only where a file is missing, so the user's own
# files are never overwritten. Files of the old place ~/.local/share/rs232-relais
# are moved there once. Lines COM1=<device> .. COM4=<device> in its Init.txt, or
# COM1..COM4 in the environment, name the devices, e.g.
#   COM1=/dev/ttyUSB0 ./run.sh
# With none of them set, a simulated relay card (rs232-relais-card-simulator)
# stands in: COM1 is mapped to it, it shows its relays in this terminal, and it
# ends with the program.
# $RELAIS_RUN_DIR, when set, is used instead of the per-user folder; the build
# directory is $RELAIS_BUILD_DIR, by default build. On a fresh Debian machine
# the packages for building are installed first (scripts/debian-packages.sh).
set -euo pipefail
cd "$(dirname "$0")"
REPO=$(pwd)

if [ -z "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ] && [ -z "${QT_QPA_PLATFORM:-}" ]; then
  cat >&2 <<'MSG'
run.sh: no display (DISPLAY is empty), so the program's windows cannot be shown.
  - On a desktop: start ./run.sh from a terminal of that desktop.
  - Over ssh: connect with X forwarding (ssh -X host), then ./run.sh.
  - Without any screen: xvfb-run -a ./run.sh runs it on a virtual X server
    (Debian package xvfb); nothing is visible then, see scripts/screenshots.sh
    for how the tests take pictures of the windows.
MSG
  exit 1
fi

. scripts/debian-packages.sh
relais_install_missing "${RELAIS_BUILD_PACKAGES[@]}"

BUILD=${RELAIS_BUILD_DIR:-build}
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$BUILD" --target rs232-relais relaycard-sim
BUILD=$(cd "$BUILD" && pwd)

if [ -n "${RELAIS_RUN_DIR:-}" ]; then
  RUN_DIR=$RELAIS_RUN_DIR
  FOLDER_OPTION=(--dir "$RUN_DIR")
  mkdir -p "$RUN_DIR"
  for File in Init.txt ledon.bmp ledoff.bmp; do
    [ -e "$RUN_DIR/$File" ] || cp "$REPO/example/$File" "$RUN_DIR/$File"
  done
else
  # The program's own rule for its per-user folder.
  if [[ "${XDG_CONFIG_HOME:-}" == /* ]]; then RUN_DIR=$XDG_CONFIG_HOME/rs232-relais
  else RUN_DIR=$HOME/.config/rs232-relais; fi
  FOLDER_OPTION=(--user-folder)
  OLD_DIR=${XDG_DATA_HOME:-$HOME/.local/share}/rs232-relais
  if [ -d "$OLD_DIR" ] && [ "$OLD_DIR" != "$RUN_DIR" ]; then
    mkdir -p "$RUN_DIR"
    for Old in "$OLD_DIR"/* "$OLD_DIR"/.[!.]*; do
      [ -e "$Old" ] || [ -L "$Old" ] || continue
      Name=$(basename "$Old")
      if [ -e "$RUN_DIR/$Name" ] || [ -L "$RUN_DIR/$Name" ]; then continue; fi
      mv "$Old" "$RUN_DIR/$Name" && echo "Moved $Old to $RUN_DIR/"
    done
    rmdir "$OLD_DIR" 2>/dev/null || echo "Left in $OLD_DIR: files that $RUN_DIR already has"
  fi
fi

if [ -n "${COM1:-}${COM2:-}${COM3:-}${COM4:-}" ] || grep -qaiE '^COM[1-4]=.' "$RUN_DIR/Init.txt" 2>/dev/null; then
  echo "Running in $RUN_DIR"
  exec "$BUILD/app/rs232-relais" "${FOLDER_OPTION[@]}"
fi

CARD_DIR=$(mktemp -d "${TMPDIR:-/tmp}/relaycard.XXXXXX")
# Told before the card starts: its panel below is redrawn in place.
echo "No COM1..COM4 given (environment or Init.txt): a simulated relay card stands in, COM1=$CARD_DIR/tty"
echo "  Make the card send text:  echo 'send Hallo\\r\\n' > $CARD_DIR/control"
echo "  Unplug and replug it:     echo vanish > $CARD_DIR/control; echo return > $CARD_DIR/control"
if grep -qaiE '^ComPort=[234]'$'\r''?$' "$RUN_DIR/Init.txt" 2>/dev/null; then
  echo "  Note: $RUN_DIR/Init.txt chooses another port; choose \"Com 1\" in Konfiguration to reach the card."
fi
echo "Running in $RUN_DIR"
"$BUILD/card-simulator/rs232-relais-card-simulator" --link "$CARD_DIR/tty" --control "$CARD_DIR/control" </dev/null &
CARD_PID=$!
stop_card() {
  kill "$CARD_PID" 2>/dev/null || true
  wait "$CARD_PID" 2>/dev/null || true
  rm -rf "$CARD_DIR"
}
trap stop_card EXIT
trap 'exit 130' INT TERM

# The card publishes its line as a link once it is ready.
for _ in $(seq 100); do
  [ -L "$CARD_DIR/tty" ] && break
  kill -0 "$CARD_PID" 2>/dev/null || { echo "run.sh: the simulated card did not start" >&2; exit 1; }
  sleep 0.1
done
[ -L "$CARD_DIR/tty" ] || { echo "run.sh: the simulated card did not start" >&2; exit 1; }
export COM1="$CARD_DIR/tty"

Status=0
"$BUILD/app/rs232-relais" "${FOLDER_OPTION[@]}" || Status=$?
exit "$Status"
