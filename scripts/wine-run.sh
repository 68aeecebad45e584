#!/bin/bash
# Runs a Windows program under Wine for ctest (the toolchain's emulator) and
# scripts/windows-tests.sh: 64-bit Wine, the prefix in WINEPREFIX (the
# caller's, else ~/.wine-relais-test), no debug chatter, and the program's
# exit status as its own.
set -u
export WINEPREFIX=${WINEPREFIX:-$HOME/.wine-relais-test}
export WINEDEBUG=${WINEDEBUG:--all}
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=}
# The test fixture that gives pseudo-terminals modem lines, when asked for.
[ -n "${RELAIS_WINE_PRELOAD:-}" ] && export LD_PRELOAD=$RELAIS_WINE_PRELOAD
if [ -x /usr/lib/wine/wine64 ]; then WINE=/usr/lib/wine/wine64; else WINE=wine64; fi
exec "$WINE" "$@"
