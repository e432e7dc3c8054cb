#!/usr/bin/env bash
# Runs each fuzz target for a long time (seconds per target as the first
# argument, 600 by default), one after the other at low priority, and
# prints the executions of each; the targets named after the build
# directory, or all of them.
# Usage: fuzz/run_long.sh [seconds] [build-dir] [target...]
set -euo pipefail

top="$(cd "$(dirname "$0")/.." && pwd)"
seconds="${1:-600}"
# Absolute, as the targets change their working directory.
build="$(realpath -m "${2:-$top/build-fuzz}")"
targets=(reader rewrite path_search keyboard form)
if [ $# -gt 2 ]; then
    targets=("${@:3}")
fi

CXX=clang++ cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTRELD_FUZZ=ON >/dev/null
cmake --build "$build" -j"$(nproc)" --target "${targets[@]/#/fuzz_}"

total=0
for target in "${targets[@]}"; do
    scratch="$build/fuzz-corpus/$target"
    artifacts="$build/fuzz-findings/$target"
    log="$build/fuzz-findings/$target.long.log"
    mkdir -p "$scratch" "$artifacts"
    if ! nice -n 10 "$build/fuzz/fuzz_$target" -max_total_time="$seconds" -timeout=10 \
            -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$artifacts/" \
            "$scratch" "$top/fuzz/corpus/$target" >"$log" 2>&1; then
        tail -40 "$log"
        echo "FAIL: fuzz_$target found a fault; the input is in $artifacts"
        exit 1
    fi
    runs="$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")"
    echo "fuzz_$target: $runs executions in $seconds s, no findings"
    total=$((total + runs))
done
echo "all targets: $total executions, no findings"
