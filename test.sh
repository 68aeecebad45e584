#!/usr/bin/env bash
# Builds everything and runs every test: a normal build, then the same tests
# under AddressSanitizer + UndefinedBehaviorSanitizer, then the serial
# component's, the bridge's and rs232-relais-ctl's tests under
# ThreadSanitizer, then each fuzz target for 30 s (clang, libFuzzer), then
# the build, tests and package on a minimal Debian 13 (root only), then the
# Windows build (scripts/build-windows.sh): the programs with their tests
# under Wine and the installer. Installs missing Debian packages. Each
# step's time is printed, and all of them at the end (also when a step
# fails).
set -euo pipefail
cd "$(dirname "$0")"

. scripts/debian-packages.sh
relais_install_missing "${RELAIS_BUILD_PACKAGES[@]}" "${RELAIS_TEST_PACKAGES[@]}" "${RELAIS_WINDOWS_PACKAGES[@]}"

JOBS=$(nproc)
StepName="" StepStart=0 StepTimes=()
step_done() {
  [ -n "$StepName" ] || return 0
  StepTimes+=("$(printf '%6d s  %s' $((SECONDS - StepStart)) "$StepName")")
  echo "--- $((SECONDS - StepStart)) s: $StepName"
  StepName=""
}
step() { step_done; echo; echo "=== $* ==="; StepName=$* StepStart=$SECONDS; }
times_so_far() {
  step_done
  echo; echo "Time per step:"; printf '%s\n' "${StepTimes[@]}"
}
trap times_so_far EXIT

step "style (.clang-format)"
scripts/format.sh --check

step "build"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j "$JOBS"
step "tests"
ctest --test-dir build --output-on-failure -j "$JOBS" --timeout 300 -LE debian13

step "build with AddressSanitizer + UndefinedBehaviorSanitizer"
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DRELAIS_SANITIZE=address,undefined
cmake --build build-asan -j "$JOBS"
step "tests under AddressSanitizer + UndefinedBehaviorSanitizer"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-asan --output-on-failure -j "$JOBS" --timeout 600 -LE 'e2e|package|debian13'

# The threaded parts: the serial component, the poll loop, the bridge (HTTP
# threads, MQTT, the cards' loop) and rs232-relais-ctl, with the programs the
# tests start.
# Suppressions (only for races inside libraries that TSan cannot see
# synchronise) are in tests/tsan.supp, each with its reason.
step "build the serial component, the bridge and rs232-relais-ctl with ThreadSanitizer"
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DRELAIS_SANITIZE=thread
cmake --build build-tsan -j "$JOBS" --target relais_tests_comms relais_tests_bridge relais_tests_ctl relais_tests_logging \
  relais_tests_loop
step "serial component, bridge and rs232-relais-ctl tests under ThreadSanitizer"
# Not here: the tests of a process dying of a fault (ThreadSanitizer puts its
# own fault handlers first) and of SIGTERM while the way there is held (its
# background thread, started before main, does not block the stop signals,
# so the signal may end the process there). Both run in the builds above.
TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/tests/tsan.supp" \
  ctest --test-dir build-tsan --output-on-failure -j "$JOBS" --timeout 600 -L '^(comms|bridge|ctl|logging|loop)$' \
  -E 'AProcessDyingOfAFault|AWayThereHeldByTheLineEndsOnASignalAndOwesNothing'

step "build the fuzz targets with clang (libFuzzer + AddressSanitizer + UndefinedBehaviorSanitizer)"
CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DRELAIS_FUZZ=ON
cmake --build build-fuzz -j "$JOBS" --target relais_fuzz
step "fuzz targets, 30 s each"
tests/fuzz/run.sh build-fuzz 30

step "build, tests and package on a minimal Debian 13 (root only)"
ctest --test-dir build --output-on-failure --timeout 5400 -L debian13

# The Windows build: Qt for MinGW (from the per-user cache; built from
# Debian's source the first time), the libraries, the serial component on
# Win32, rs232-relais-ctl and the window program cross-built, their tests
# under Wine, and the installer, installed, started and removed under Wine.
step "Windows: Qt, the programs, their tests under Wine, the installer"
RELAIS_HOST_BUILD=$PWD/build scripts/build-windows.sh build-windows

step_done
echo
echo "All tests passed."
