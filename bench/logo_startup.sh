#!/usr/bin/env bash
# Start-up with the example's logo, which draws its picture and ends at once
# (LOGO_HOLD_MS=0): the time from exec to the form waiting for its first key
# (the form's hint on the terminal), side by side in one run for the
# launcher of BUILD_DIR and, when given, that of OTHER_BUILD_DIR (another
# commit's build), both with BUILD_DIR's LOGO.EXE; and the instructions
# (callgrind) and system calls (strace) of each launcher, the logo child
# left out, in a run that ends with ESC at the first key.
# Usage: bench/logo_startup.sh BUILD_DIR [OTHER_BUILD_DIR] [RUNS]
source "$(dirname "$0")/lib.sh" "$1"
make_tree
cp "$BUILD/LOGO.EXE" "$TREE/c/TRELD/LOGO.EXE"
export LOGO_HOLD_MS=0
binaries=("$BINARY")
[ -n "${2:-}" ] && binaries+=("$(realpath "$2")/treld-start")
runs="${3:-40}"

for binary in "${binaries[@]}"; do
    echo "$binary:"
    echo "    instructions, ESC run: $(WAIT_FOR=EXIT KEYS='\x1b' instructions "$binary")"
    echo "    system calls, ESC run: $(WAIT_FOR=EXIT KEYS='\x1b' syscalls "$binary")"
    WAIT_FOR=EXIT KEYS='\x1b' run_on_pty strace -o "$TREE/listing" "$binary" >/dev/null || true
    echo "    by name: $(sed -E 's/^([a-z_0-9]+)\(.*/\1/;t;d' "$TREE/listing" | sort | uniq -c |
        sort -rn | awk '{ printf "%s %s, ", $2, $1 }')"
done

# The runs alternate between the launchers, so that both meet the same load.
env BENCH_DIR="$BENCH_DIR" DOS_DRIVE_C="$TREE/c" DOS_DRIVE_D="$TREE/d" DOS_PATH='C:\TRELD' \
python3 - "$TREE/c/WORK" "$runs" "${binaries[@]}" <<'EOF'
import os, statistics, sys
sys.path.insert(0, os.environ["BENCH_DIR"])
from pty_run import seconds_to_form

cwd, runs, binaries = sys.argv[1], int(sys.argv[2]), sys.argv[3:]
env = dict(os.environ, TERM="xterm", LC_ALL="C.UTF-8")
times = {b: [] for b in binaries}
for _ in range(runs):
    for binary in binaries:
        times[binary].append(seconds_to_form(binary, cwd, env))
medians = [statistics.median(times[b]) for b in binaries]
for binary, median in zip(binaries, medians):
    print("%s: exec to the form, median of %d runs: %.2f ms" % (binary, runs, median * 1000))
if len(binaries) == 2:
    print("ratio, first to second: %.3f" % (medians[0] / medians[1]))
EOF
