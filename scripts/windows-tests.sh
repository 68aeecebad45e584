#!/usr/bin/env bash
# The Windows tests under Wine: the cross-built test programs and
# rs232-relais-ctl.exe, with the simulated card on a pseudo-terminal as COM5
# and the modem-line fixture (tests/windows/ModemLines.c) preloaded into Wine.
#
#   scripts/windows-tests.sh [BUILD-DIR]
#
# BUILD-DIR (default build-windows) is cross-built first when it holds no
# build yet. Sourced, the script only defines run_windows_tests BUILD-DIR for
# scripts/build-windows.sh. Wine runs in its own prefix,
# $RELAIS_WINEPREFIX or ~/.wine-relais-test (made on first use, some 30 s),
# one run at a time; COM1..COM4 lead nowhere there, since on these machines
# /dev/ttyS0 is the console.

relais_windows_root() { (cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd); }

# wine_cross_build BUILD-DIR: configures and builds the Windows programs.
wine_cross_build() {
    local Root Build=$1
    Root=$(relais_windows_root)
    cmake -G Ninja -S "$Root" -B "$Build" -DCMAKE_TOOLCHAIN_FILE="$Root/cmake/mingw-w64-x86_64.cmake" \
        -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null &&
        cmake --build "$Build" -j"${RELAIS_JOBS:-4}"
}

run_windows_tests() (
    set -euo pipefail
    local Root Build Host Work Sim CardProgram Fixture
    Root=$(relais_windows_root)
    Build=$(cd "$1" && pwd)
    Host=$Build/host-tools
    Work=$(mktemp -d "${TMPDIR:-/tmp}/relais-wine.XXXXXX")
    export WINEPREFIX=${RELAIS_WINEPREFIX:-$HOME/.wine-relais-test}
    export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
    Sim=
    cleanup() {
        # The card ends on SIGTERM as on "quit", removing its link.
        [ -n "$Sim" ] && { kill "$Sim" 2>/dev/null || true; wait "$Sim" 2>/dev/null || true; }
        [ -d "$WINEPREFIX" ] && { rm -f "$WINEPREFIX/dosdevices/com5"; /usr/lib/wine/wineserver -k 2>/dev/null || true; }
        rm -rf "$Work"
    }
    trap cleanup EXIT

    # The simulated card and the fixture run on the Linux side: those the
    # caller built (RELAIS_CARD_SIMULATOR, RELAIS_WINE_FIXTURE), else made here.
    CardProgram=${RELAIS_CARD_SIMULATOR:-}
    if [ -z "$CardProgram" ]; then
        cmake -G Ninja -S "$Root" -B "$Host" -DRELAIS_COMMS_ONLY=ON -DCMAKE_BUILD_TYPE=Release >/dev/null
        cmake --build "$Host" --target relaycard-sim >/dev/null
        CardProgram=$Host/card-simulator/rs232-relais-card-simulator
    fi
    Fixture=${RELAIS_WINE_FIXTURE:-}
    if [ -z "$Fixture" ]; then
        Fixture=$Work/modemlines.so
        gcc -O2 -Wall -shared -fPIC -o "$Fixture" "$Root/tests/windows/ModemLines.c" -ldl
    fi

    mkdir -p "$(dirname "$WINEPREFIX")"
    exec {Lock}>"$WINEPREFIX.lock"
    flock "$Lock"
    if [ ! -f "$WINEPREFIX/system.reg" ]; then
        echo "Making the Wine prefix $WINEPREFIX"
        "$Root/scripts/wine-run.sh" wineboot -i >/dev/null 2>&1
        /usr/lib/wine/wineserver -w
    fi
    for N in 1 2 3 4; do ln -sfn "$Work/no-com$N" "$WINEPREFIX/dosdevices/com$N"; done
    export COM1=COM91 COM2=COM92 COM3=COM93 COM4=COM94

    "$CardProgram" --link "$WINEPREFIX/dosdevices/com5" \
        --control "$Work/control" --log "$Work/log" >/dev/null 2>&1 &
    Sim=$!
    for _ in $(seq 100); do [ -L "$WINEPREFIX/dosdevices/com5" ] && break; sleep 0.05; done

    windows_path() { echo "Z:${1//\//\\}"; }
    export RELAIS_TEST_PORT='\\.\COM5'
    RELAIS_TEST_CONTROL=$(windows_path "$Work/control")
    RELAIS_TEST_LOG=$(windows_path "$Work/log")
    RELAIS_TEST_MODEM=$(windows_path "$Work/modem")
    export RELAIS_TEST_CONTROL RELAIS_TEST_LOG RELAIS_TEST_MODEM
    export RELAIS_TEST_LOG_FILE=$Work/log RELAIS_MODEM_STATE=$Work/modem RELAIS_WINE_PRELOAD=$Fixture
    # Wine wants a display for anything with a window: always Xvfb.
    xvfb-run -a ctest --test-dir "$Build" -L windows --output-on-failure ${RELAIS_CTEST_ARGS:-}
)

if [ "${BASH_SOURCE[0]}" = "$0" ]; then
    set -euo pipefail
    Build=${1:-$(relais_windows_root)/build-windows}
    [ -f "$Build/build.ninja" ] || wine_cross_build "$Build"
    cmake --build "$Build" -j"${RELAIS_JOBS:-4}"
    run_windows_tests "$Build"
fi
