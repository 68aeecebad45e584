#!/usr/bin/env bash
# Builds everything and runs every test: a normal build, then the same tests
# under AddressSanitizer + UndefinedBehaviorSanitizer, then the serial
# component's tests under ThreadSanitizer, then each fuzz target for 30 s
# (clang, libFuzzer), then the Windows build with its tests under Wine and
# its installer (scripts/build-windows.sh). Installs missing Debian packages.
set -euo pipefail
cd "$(dirname "$0")"

. scripts/debian-packages.sh
relais_install_missing "${RELAIS_BUILD_PACKAGES[@]}" "${RELAIS_TEST_PACKAGES[@]}"

JOBS=$(nproc)
step() { echo; echo "=== $* ==="; }

step "style (.clang-format)"
scripts/format.sh --check

step "build"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j "$JOBS"
step "tests"
ctest --test-dir build --output-on-failure -j "$JOBS" --timeout 300

step "build with AddressSanitizer + UndefinedBehaviorSanitizer"
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DRELAIS_SANITIZE=address,undefined
cmake --build build-asan -j "$JOBS"
step "tests under AddressSanitizer + UndefinedBehaviorSanitizer"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-asan --output-on-failure -j "$JOBS" --timeout 600 -LE 'e2e|package'

step "build the serial component with ThreadSanitizer"
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DRELAIS_SANITIZE=thread -DRELAIS_COMMS_ONLY=ON
cmake --build build-tsan -j "$JOBS"
step "serial component tests under ThreadSanitizer"
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
  ctest --test-dir build-tsan --output-on-failure -j "$JOBS" --timeout 600 -L comms

step "build the fuzz targets with clang (libFuzzer + AddressSanitizer + UndefinedBehaviorSanitizer)"
CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DRELAIS_FUZZ=ON
cmake --build build-fuzz -j "$JOBS" --target relais_fuzz
step "fuzz targets, 30 s each"
tests/fuzz/run.sh build-fuzz 30

step "Windows: Qt for MinGW (cached), cross-build, tests under Wine, installer"
scripts/build-windows.sh build-windows

echo
echo "All tests passed."
