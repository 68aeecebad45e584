#!/bin/bash
# The Windows build in one command: Qt for MinGW (from its cache, or built
# from Debian's source the first time), the cross-built programs, their tests
# under Wine on Xvfb, and the installer rs232-relais-<version>-setup-x64.exe.
#
#   scripts/build-windows.sh [BUILD-DIR]      (default build-windows)
#
# The program's icon is drawn by the Linux build's render-icon (build/, made
# here when missing). Prints the time each step took.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
BUILD=$(realpath -m "${1:-build-windows}")
HOST_BUILD=${RELAIS_HOST_BUILD:-$ROOT/build}
JOBS=${RELAIS_JOBS:-$(nproc)}

. scripts/debian-packages.sh
relais_install_missing "${RELAIS_BUILD_PACKAGES[@]}" "${RELAIS_WINDOWS_PACKAGES[@]}" \
  xvfb xauth openbox xdotool x11-utils imagemagick python3

START=$(date +%s)
STEP_START=$START
step() {
  local now
  now=$(date +%s)
  [ -z "${STEP_NAME:-}" ] || echo "--- ${STEP_NAME}: $((now - STEP_START)) s"
  STEP_NAME=$1
  STEP_START=$now
  echo
  echo "=== Windows: $1 ==="
}

step "Qt for MinGW"
QT=$(scripts/windows-qt.sh)
echo "Qt: $QT"

step "the icon (Linux build's render-icon)"
if [ ! -f "$HOST_BUILD/CMakeCache.txt" ]; then
  cmake -S . -B "$HOST_BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
fi
cmake --build "$HOST_BUILD" -j "$JOBS" --target render-icon
ICONS=$BUILD/icon
mkdir -p "$ICONS"
PNGS=()
for Size in 16 24 32 48 64 128 256; do
  QT_QPA_PLATFORM=offscreen "$HOST_BUILD/data/render-icon" "$Size" "$ICONS/$Size.png"
  PNGS+=("$ICONS/$Size.png")
done
convert "${PNGS[@]}" "$ICONS/rs232-relais.ico"

step "cross-build"
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/mingw-w64-x86_64.cmake" \
  -DCMAKE_BUILD_TYPE=Release -DRELAIS_QT_WINDOWS="$QT" -DRELAIS_WINDOWS_ICON="$ICONS/rs232-relais.ico"
cmake --build "$BUILD" -j "$JOBS"

step "stage the installation"
STAGE=$BUILD/stage
rm -rf "$STAGE"
mkdir -p "$STAGE/platforms" "$STAGE/styles"
cp "$BUILD/app/rs232-relais.exe" "$BUILD/ctl/rs232-relais-ctl.exe" "$STAGE/"
cp "$QT/bin/Qt6Core.dll" "$QT/bin/Qt6Gui.dll" "$QT/bin/Qt6Widgets.dll" "$STAGE/"
cp "$QT/plugins/platforms/qwindows.dll" "$STAGE/platforms/"
cp "$QT/plugins/styles/qwindowsvistastyle.dll" "$STAGE/styles/"
# The example files beside the program: a new per-user folder starts with them.
cp example/Init.txt example/ledon.bmp example/ledoff.bmp "$STAGE/"
sed 's/$/\r/' LICENSE >"$STAGE/LICENSE.txt"
cp "$ICONS/rs232-relais.ico" "$STAGE/"
# The MinGW runtime DLLs the files import (Qt links them dynamically),
# followed until nothing new is needed; Windows' own DLLs are not in these
# folders and stay out.
MINGW_DLL_DIRS=("$(dirname "$(x86_64-w64-mingw32-g++-posix -print-file-name=libstdc++-6.dll)")"
                /usr/x86_64-w64-mingw32/lib "$QT/bin")
while :; do
  Added=0
  while read -r Dll; do
    [ -e "$STAGE/$Dll" ] && continue
    for Dir in "${MINGW_DLL_DIRS[@]}"; do
      if [ -f "$Dir/$Dll" ]; then
        cp "$Dir/$Dll" "$STAGE/"
        Added=1
        break
      fi
    done
  done < <(find "$STAGE" -name '*.exe' -o -name '*.dll' | xargs x86_64-w64-mingw32-objdump -p |
           sed -n 's/^[[:space:]]*DLL Name: //p' | sort -u)
  [ "$Added" = 1 ] || break
done
ls -R "$STAGE"

step "the simulated card and the modem-line fixture (Linux)"
# The fixture (a host library, preloaded into Wine) lets Wine's modem line
# calls work on the simulated card's pseudo-terminal.
FIXTURE=$BUILD/wine-fixture/modem-lines.so
mkdir -p "$(dirname "$FIXTURE")"
gcc -shared -fPIC -O2 -Wall -o "$FIXTURE" tests/windows/ModemLines.c -ldl
SIM=$HOST_BUILD/card-simulator/rs232-relais-card-simulator
cmake --build "$HOST_BUILD" -j "$JOBS" --target rs232-relais-card-simulator

step "tests under Wine (libraries, serial component, rs232-relais-ctl)"
. scripts/windows-tests.sh
RELAIS_CARD_SIMULATOR=$SIM RELAIS_WINE_FIXTURE=$FIXTURE run_windows_tests "$BUILD"

step "the window program under Wine"
WINE_ARGS=(--sim "$SIM" --example "$ROOT/example" --prefix "$BUILD/wine-app" --fixture "$FIXTURE")
python3 tests/wine/test_app.py --program "$STAGE/rs232-relais.exe" "${WINE_ARGS[@]}" \
  --screenshot "$BUILD/control-window-wine.png"

step "the installer"
VERSION=$(sed -n 's/^project(rs232-relais VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
SETUP=$BUILD/rs232-relais-$VERSION-setup-x64.exe
# What the installer puts down and the uninstaller removes: exactly the staged files.
FILES=$BUILD/installer-files.nsh
REMOVE=$BUILD/installer-remove.nsh
: >"$FILES"
: >"$REMOVE"
(cd "$STAGE" && find . -type d | sort) | while read -r Dir; do
  Win=${Dir#.}
  Win=${Win//\//\\}
  echo "SetOutPath \"\$INSTDIR$Win\"" >>"$FILES"
  find "$STAGE/$Dir" -maxdepth 1 -type f | sort | while read -r File; do
    echo "File \"$File\"" >>"$FILES"
    echo "Delete \"\$INSTDIR$Win\\$(basename "$File")\"" >>"$REMOVE"
  done
done
(cd "$STAGE" && find . -mindepth 1 -type d | sort -r) | while read -r Dir; do
  Win=${Dir#.}
  echo "RMDir \"\$INSTDIR${Win//\//\\}\"" >>"$REMOVE"
done
SIZE_KB=$(du -sk "$STAGE" | cut -f1)
makensis -V2 -DVERSION="$VERSION" -DSTAGE="$STAGE" -DOUTFILE="$SETUP" -DFILES="$FILES" -DREMOVE="$REMOVE" \
  -DSIZE_KB="$SIZE_KB" windows/installer.nsi
echo "$SETUP: $(du -h "$SETUP" | cut -f1)"

step "the installer under Wine"
python3 tests/wine/test_installer.py --installer "$SETUP" --program "$STAGE/rs232-relais.exe" "${WINE_ARGS[@]}" \
  --prefix "$BUILD/wine-install"

step "done"
echo "Windows build, tests and installer: $(($(date +%s) - START)) s in all"
echo "Installer: $SETUP ($(stat -c %s "$SETUP") bytes)"
