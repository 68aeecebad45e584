#!/usr/bin/env bash
# Builds and runs the program's benchmarks: start-up (median over runs), the
# floods one pattern after another, then huge inputs (a settings file of
# zeros, a large bitmap).
# usage: bench/app/run.sh [runs=9] [flood seconds per pattern=20]
set -euo pipefail
cd "$(dirname "$0")/../.."
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build --target bench_app_startup bench_app_flood bench_app_files rs232-relais
build/bench/app/bench_app_startup "${1:-9}"
build/bench/app/bench_app_flood --seconds "${2:-20}"
build/bench/app/bench_app_files
