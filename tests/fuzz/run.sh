#!/usr/bin/env bash
# Runs every fuzz target for a fixed time, all at once, each from its seeds in
# tests/fuzz/<name>/corpus plus what earlier runs found (kept in the build
# directory, never in the repository). A crash, a sanitizer report or a
# broken invariant fails the run; the input that caused it is left as
# <build dir>/fuzz-artifacts/<name>-crash-... to replay with
# <build dir>/tests/fuzz/fuzz_<name> <file>.
# usage: tests/fuzz/run.sh <build dir configured with -DRELAIS_FUZZ=ON> [seconds=30] [more libFuzzer options]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "$1" && pwd)
seconds=${2:-30}
shift $(($# < 2 ? $# : 2))
mkdir -p "$build/fuzz-artifacts"
pids=() names=()
for name in settings picture codec text; do
  found="$build/fuzz-corpus/$name"
  mkdir -p "$found"
  "$build/tests/fuzz/fuzz_$name" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -artifact_prefix="$build/fuzz-artifacts/$name-" -print_final_stats=1 "$@" \
    "$found" "$here/$name/corpus" >"$build/fuzz-artifacts/$name.log" 2>&1 &
  pids+=($!) names+=("$name")
done
failed=0
for i in "${!pids[@]}"; do
  if wait "${pids[$i]}"; then
    echo "fuzz_${names[$i]}: $(grep -m1 -o 'stat::number_of_executed_units: *[0-9]*' "$build/fuzz-artifacts/${names[$i]}.log" | grep -o '[0-9]*$') inputs, no failure"
  else
    echo "fuzz_${names[$i]} FAILED; its log:"
    tail -n 60 "$build/fuzz-artifacts/${names[$i]}.log"
    failed=1
  fi
done
exit $failed
