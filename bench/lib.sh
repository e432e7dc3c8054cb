# Shared steps of the benchmark scripts: a package tree and a way to run
# treld-start in an 80 x 25 pseudo-terminal with scripted keys.
# Usage: source lib.sh BUILD_DIR   (a build configured with -DTRELD_BENCH=ON)

set -euo pipefail
export LC_ALL=C.UTF-8

BENCH_DIR="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
BUILD="$(realpath "$1")"
BINARY="$BUILD/treld-start"
TREE="$(mktemp -d /tmp/treld-bench-XXXXXX)"
trap 'chmod -R u+w "$TREE" 2>/dev/null || true; rm -rf "$TREE"' EXIT

# C:\TRELD holds the package with a logo that ends at once, C:\WORK is the
# working directory, D:\DESIGNS the design directory named by TRELD.DEF.
make_tree() {
    mkdir -p "$TREE/c/TRELD" "$TREE/c/WORK" "$TREE/d/DESIGNS"
    : > "$TREE/c/TRELD/TRELD1.EXE"
    printf '#!/bin/sh\nexit 0\n' > "$TREE/c/TRELD/LOGO.EXE"
    chmod +x "$TREE/c/TRELD/LOGO.EXE"
    printf '@USER PATH NAME\r\nD:\\DESIGNS\\\r\n@USER DESIGN NAME\r\nDEMO\r\n' > "$TREE/c/TRELD/TRELD.DEF"
    printf '@USER DESIGN NAME\r\nBOARD\r\n' > "$TREE/d/DESIGNS/treld.def"
}

# Runs "$@" (a command whose last word is treld-start, or a comparison
# program) on a pseudo-terminal in C:\WORK, waiting for the form when
# WAIT_FOR is set and then sending KEYS (space-separated key literals).
run_on_pty() {
    local keys=()
    for key in ${KEYS:-}; do keys+=(--key "$key"); done
    env DOS_DRIVE_C="$TREE/c" DOS_DRIVE_D="$TREE/d" DOS_PATH="${DOS_PATH_VALUE:-C:\\TRELD}" \
        python3 "$BENCH_DIR/pty_run.py" --cwd "$TREE/c/WORK" --wait "${WAIT_FOR:-}" \
        "${keys[@]}" -- "$@"
}

# Instructions counted by callgrind (the process alone, no child) of "$@".
instructions() {
    local out="$TREE/callgrind.out"
    rm -f "$out"
    run_on_pty valgrind --tool=callgrind --callgrind-out-file="$out" "$@" 2>/dev/null >/dev/null || true
    awk '/^(summary|totals):/ { print $2; exit }' "$out"
}

# System calls of "$@" (the process alone: strace without -f leaves the child out).
syscalls() {
    local out="$TREE/strace.out"
    run_on_pty strace -c -o "$out" "$@" >/dev/null || true
    awk '/total$/ { print $4 }' "$out"
}

# Runs "$@", a command that writes a callgrind profile to $TREE/callgrind.out,
# and prints the instructions it counted.
count_instructions() {
    rm -f "$TREE/callgrind.out"
    "$@" >/dev/null 2>&1 || true
    awk '/^(summary|totals):/ { print $2; exit }' "$TREE/callgrind.out"
}
