#!/usr/bin/env bash
# Builds the program and starts it in the example directory.
set -euo pipefail
cd "$(dirname "$0")"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build --target rs232-relais
echo "The program is built: build/app/rs232-relais"
