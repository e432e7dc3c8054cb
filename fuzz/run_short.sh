#!/usr/bin/env bash
# Builds the fuzz targets in the build directory given as the argument and
# runs each for a few seconds on its committed corpus; any finding fails.
# New inputs go to a scratch corpus in the build directory, never into the
# committed one.
set -euo pipefail

top="$(cd "$(dirname "$0")/.." && pwd)"
# Absolute, as the targets change their working directory.
build="$(realpath -m "${1:?usage: run_short.sh <build-dir> [seconds]}")"
seconds="${2:-5}"
targets=(reader rewrite path_search keyboard form)

CXX=clang++ cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTRELD_FUZZ=ON >/dev/null
cmake --build "$build" -j"$(nproc)" --target "${targets[@]/#/fuzz_}"

for target in "${targets[@]}"; do
    scratch="$build/fuzz-corpus/$target"
    artifacts="$build/fuzz-findings/$target"
    mkdir -p "$scratch" "$artifacts"
    echo "== fuzz_$target for ${seconds} s"
    if ! "$build/fuzz/fuzz_$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
            -print_final_stats=1 -artifact_prefix="$artifacts/" \
            "$scratch" "$top/fuzz/corpus/$target" >"$build/fuzz-findings/$target.log" 2>&1; then
        tail -40 "$build/fuzz-findings/$target.log"
        echo "FAIL: fuzz_$target found a fault; the input is in $artifacts"
        exit 1
    fi
    grep -E "stat::number_of_executed_units" "$build/fuzz-findings/$target.log" || true
done
echo "fuzz targets: no findings"
