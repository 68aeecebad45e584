#!/usr/bin/env bash
# Applies the tree's one style (.clang-format) to the C++ sources, or with
# --check lists the files that differ from it and fails.
set -euo pipefail
cd "$(dirname "$0")/.."
mapfile -t Files < <(git ls-files -- 'app/*' 'base/*' 'card/*' 'comms/*' 'ports/*' 'settings/*' 'bridge/*' 'ctl/*' 'card-simulator/*' 'text/*' 'logging/*' 'loop/*' \
    | grep -E '\.(cpp|h|c)$')
if [ "${1:-}" = "--check" ]; then
    Bad=()
    for F in "${Files[@]}"; do
        clang-format --style=file "$F" | cmp -s - "$F" || Bad+=("$F")
    done
    if ((${#Bad[@]})); then
        printf 'Not formatted (run scripts/format.sh):\n'; printf '    %s\n' "${Bad[@]}"
        exit 1
    fi
    exit 0
fi
clang-format --style=file -i "${Files[@]}"
