#!/usr/bin/env bash
# The logo's start-up on a machine with many other processes: the time from
# exec to the form waiting for its first key, with a logo that ends at once,
# with no other process added and with OTHERS (default 8,000) idle ones
# (bench_idle_processes), runs of the two alternating in one run, beside the
# same for the least an emulator needs to run the same logo
# (bench_least_emulator), which shows what the machine's processes cost any
# program that starts one on a pseudo-terminal; and the launcher's system
# calls by name in each (strace, the logo left out), which must be the same.
# Usage: bench/logo_processes.sh BUILD_DIR [RUNS] [OTHERS]
source "$(dirname "$0")/lib.sh" "$1"
make_tree
runs="${2:-40}"
others="${3:-8000}"

# Calls by name of an ESC run, as "name count" lines.
calls_by_name() {
    WAIT_FOR=EXIT KEYS='\x1b' run_on_pty strace -o "$TREE/listing" "$BINARY" >/dev/null || true
    sed -E 's/^([a-z_0-9]+)\(.*/\1/;t;d' "$TREE/listing" | sort | uniq -c | awk '{ print $2, $1 }'
}

# Form times of $1 runs, one per line in milliseconds.
form_times() {
    env BENCH_DIR="$BENCH_DIR" DOS_DRIVE_C="$TREE/c" DOS_DRIVE_D="$TREE/d" DOS_PATH='C:\TRELD' \
    python3 - "$TREE/c/WORK" "$1" "$BINARY" <<'PYTHON'
import os, sys
sys.path.insert(0, os.environ["BENCH_DIR"])
from pty_run import seconds_to_form
cwd, runs, binary = sys.argv[1], int(sys.argv[2]), sys.argv[3]
env = dict(os.environ, TERM="xterm", LC_ALL="C.UTF-8")
for _ in range(runs):
    print("%.3f" % (seconds_to_form(binary, cwd, env) * 1000))
PYTHON
}

# Times of $1 runs of the least emulator with the same logo, likewise.
floor_times() {
    python3 - "$1" "$BUILD/bench/bench_least_emulator" "$TREE/c/TRELD/LOGO.EXE" <<'PYTHON'
import subprocess, sys, time
runs, floor, logo = int(sys.argv[1]), sys.argv[2], sys.argv[3]
for _ in range(runs):
    start = time.monotonic()
    subprocess.run([floor, logo], check=True, stdout=subprocess.DEVNULL)
    print("%.3f" % ((time.monotonic() - start) * 1000))
PYTHON
}

# Starts and stops the idle processes; the fifo holds their standard input.
mkfifo "$TREE/idle"
start_idle() {
    "$BUILD/bench/bench_idle_processes" "$others" < "$TREE/idle" > "$TREE/idle.out" &
    exec 9> "$TREE/idle"
    until [ -s "$TREE/idle.out" ]; do sleep 0.1; done
    grep -q ready "$TREE/idle.out" || { echo "idle processes: $(cat "$TREE/idle.out")"; exit 1; }
    sleep 2  # the machine settles after the forks
}
stop_idle() {
    exec 9>&-
    wait
    rm -f "$TREE/idle.out"
}

calls_by_name > "$TREE/calls.0"
start_idle
echo "processes on the machine with $others idle ones added: $(ls -d /proc/[0-9]* 2>/dev/null | wc -l)"
calls_by_name > "$TREE/calls.others"
stop_idle

: > "$TREE/times.0"
: > "$TREE/times.others"
: > "$TREE/floor.0"
: > "$TREE/floor.others"
for _ in $(seq 4); do
    form_times $((runs / 4)) >> "$TREE/times.0"
    floor_times $((runs / 4)) >> "$TREE/floor.0"
    start_idle
    form_times $((runs / 4)) >> "$TREE/times.others"
    floor_times $((runs / 4)) >> "$TREE/floor.others"
    stop_idle
done
median() { sort -n "$1" | awk '{ v[NR] = $1 } END { print (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2) }'; }
m0=$(median "$TREE/times.0")
m1=$(median "$TREE/times.others")
echo "exec to the form, median of $runs runs: no process added $m0 ms, $others added $m1 ms;" \
     "ratio $(awk "BEGIN { printf \"%.3f\", $m1 / $m0 }")"
f0=$(median "$TREE/floor.0")
f1=$(median "$TREE/floor.others")
echo "the least emulator with the same logo: no process added $f0 ms, $others added $f1 ms;" \
     "ratio $(awk "BEGIN { printf \"%.3f\", $f1 / $f0 }")"
echo "system calls of the ESC run: no process added $(awk '{ n += $2 } END { print n }' "$TREE/calls.0")," \
     "$others added $(awk '{ n += $2 } END { print n }' "$TREE/calls.others")"
if diff "$TREE/calls.0" "$TREE/calls.others" >/dev/null; then
    echo "calls by name: the same in both"
else
    echo "calls by name differ (no process added, then $others added):"
    diff "$TREE/calls.0" "$TREE/calls.others" | sed 's/^/    /'
fi
echo "calls by name: $(awk '{ printf "%s %s, ", $1, $2 }' "$TREE/calls.others")"
