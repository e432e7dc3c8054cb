#!/usr/bin/env bash
# A logo that floods its terminal: 20 MiB of ordinary coloured lines,
# written by cat. The time from exec to the form waiting for its first key,
# side by side in one run with the least an emulator needs to run the same
# logo (bench_least_emulator: a pseudo-terminal and libvterm's parse into an
# 80 x 25 screen), the runs alternating so that both meet the same load;
# then where the launcher's time goes (strace -c, the logo left out).
# Usage: bench/logo_flood.sh BUILD_DIR [RUNS]
source "$(dirname "$0")/lib.sh" "$1"
make_tree
runs="${2:-5}"
python3 - "$TREE/flood" <<'PYTHON'
import sys
lines, size, n = [], 0, 0
while size < 20 << 20:
    line = ("\x1b[3%dm%06d \x1b[1;3%dm%s\x1b[0m an ordinary line of a logo's output\r\n"
            % (n % 8, n, (n + 3) % 8, "abcdefghij"[n % 10] * 20))
    lines.append(line)
    size += len(line)
    n += 1
open(sys.argv[1], "w").write("".join(lines)[: 20 << 20])
PYTHON
printf '#!/bin/sh\nexec cat "%s"\n' "$TREE/flood" > "$TREE/c/TRELD/LOGO.EXE"

env BENCH_DIR="$BENCH_DIR" DOS_DRIVE_C="$TREE/c" DOS_DRIVE_D="$TREE/d" DOS_PATH='C:\TRELD' \
python3 - "$TREE/c/WORK" "$runs" "$BINARY" "$BUILD/bench/bench_least_emulator" \
    "$TREE/c/TRELD/LOGO.EXE" <<'PYTHON'
import os, statistics, subprocess, sys, time
sys.path.insert(0, os.environ["BENCH_DIR"])
from pty_run import seconds_to_form

cwd, runs, binary, floor, logo = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4], sys.argv[5]
env = dict(os.environ, TERM="xterm", LC_ALL="C.UTF-8")

def launcher_ms():
    return seconds_to_form(binary, cwd, env, limit=60) * 1000

def floor_ms():
    start = time.monotonic()
    subprocess.run([floor, logo], check=True, stdout=subprocess.DEVNULL)
    return (time.monotonic() - start) * 1000

times = {"launcher": [], "floor": []}
for _ in range(runs):
    times["launcher"].append(launcher_ms())
    times["floor"].append(floor_ms())
launcher = statistics.median(times["launcher"])
least = statistics.median(times["floor"])
print("20 MiB logo flood, exec to the form, median of %d runs: %.0f ms" % (runs, launcher))
print("the least an emulator needs (pty and libvterm), median of %d runs: %.0f ms" % (runs, least))
print("ratio: %.2f" % (launcher / least))
PYTHON

WAIT_FOR=EXIT KEYS='\x1b' run_on_pty strace -c -o "$TREE/strace.out" "$BINARY" >/dev/null || true
echo "system calls of the launcher in the flood (strace -c):"
sed -n '3,12p' "$TREE/strace.out" | sed 's/^/    /'
