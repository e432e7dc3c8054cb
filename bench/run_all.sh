#!/usr/bin/env bash
# Builds the benchmarks and runs them all, one after the other.
# Usage: bench/run_all.sh [BUILD_DIR]   (default: build-bench beside bench/)
# Needs python3, valgrind, strace and /usr/bin/time. Timings are ratios
# measured side by side in one run; every other figure is a count.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="${1:-$(dirname "$here")/build-bench}"
cmake -S "$(dirname "$here")" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTRELD_BENCH=ON >/dev/null
cmake --build "$build" -j"$(nproc)" >/dev/null
status=0
echo "== bytes to the terminal"; python3 "$here/terminal_bytes.py" "$build/treld-start" || status=1
echo "== start-up";             nice bash "$here/startup.sh" "$build"
echo "== name resolution";      nice bash "$here/path_search.sh" "$build"
echo "== where a name leads";   nice bash "$here/walks.sh" "$build"
echo "== rewrite";              nice bash "$here/rewrite.sh" "$build"
echo "== allocations";          nice bash "$here/allocations.sh" "$build"
echo "== start-up with the example logo"; nice bash "$here/logo_startup.sh" "$build"
echo "== a logo's flood of output";  nice bash "$here/logo_flood.sh" "$build"
echo "== other processes on the machine"; nice bash "$here/logo_processes.sh" "$build"
echo "== running a program across the wings"; bash "$here/wing_crossings.sh" "$build"
exit $status
