#!/usr/bin/env bash
# Builds the program and starts it in its run directory, which holds
# "Init.txt" and the two LED bitmaps. The example set from example/ is copied
# there only where a file is missing: the user's own files are never
# overwritten. COM1..COM4 in the environment name the devices, for example
#   COM1=/dev/ttyUSB0 ./run.sh
# The run directory is $RELAIS_RUN_DIR, by default ~/.local/share/rs232-relais.
set -euo pipefail
cd "$(dirname "$0")"
REPO=$(pwd)

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build --target rs232-relais

RUN_DIR=${RELAIS_RUN_DIR:-${XDG_DATA_HOME:-$HOME/.local/share}/rs232-relais}
mkdir -p "$RUN_DIR"
for File in Init.txt ledon.bmp ledoff.bmp; do
  [ -e "$RUN_DIR/$File" ] || cp "$REPO/example/$File" "$RUN_DIR/$File"
done

cd "$RUN_DIR"
echo "Running in $RUN_DIR"
exec "$REPO/build/app/rs232-relais"
