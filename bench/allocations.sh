#!/usr/bin/env bash
# Heap allocations of a whole run (start-up, logo, form, rewrite of both
# definition files, exit) under valgrind, the logo child left out, for a few
# definition-file sizes, PATH lengths and numbers of keys, and with the
# example's logo.
# Usage: bench/allocations.sh BUILD_DIR
source "$(dirname "$0")/lib.sh" "$1"
make_tree

# The allocation count of one run with the current tree, DOS_PATH_VALUE and KEYS.
allocations() {
    rm -f "$TREE/c/WORK/treld.def"
    WAIT_FOR=EXIT run_on_pty valgrind --log-file="$TREE/memcheck" "$BINARY" >/dev/null || true
    if [ ! -s "$TREE/c/WORK/treld.def" ]; then
        echo "(no rewrite: the run did not go as scripted)"
        return
    fi
    sed -nE 's/.*total heap usage: ([0-9,]+) allocs.*/\1/p' "$TREE/memcheck" | tr -d ,
}

enter3='\r \r \r'
for size in 4096 1048576; do
    python3 -c "
import sys
out = bytearray()
while len(out) < $size:
    out += b'@SETTING\r\nordinary value\r\n'
open('$TREE/d/DESIGNS/treld.def', 'wb').write(bytes(out) + b'@USER DESIGN NAME\r\nBOARD\r\n')"
    echo "design file of $size bytes, PATH of 1 entry, 3 keys: $(KEYS=$enter3 allocations) allocations"
done
long_path="$(for i in $(seq 1 60); do printf 'C:\\NO%02d;' "$i"; done)C:\\TRELD"
echo "PATH of 61 entries, 3 keys: $(DOS_PATH_VALUE=$long_path KEYS=$enter3 allocations) allocations"
many_keys='\r \x1b[A \r \r N E W X \x7f Y \x1b[B Z \r'
echo "PATH of 1 entry, 13 keys: $(KEYS=$many_keys allocations) allocations"
# The example's logo, whose picture libvterm reads into the screen.
cp "$BUILD/LOGO.EXE" "$TREE/c/TRELD/LOGO.EXE"
echo "the example logo's picture, 3 keys: $(LOGO_HOLD_MS=0 KEYS=$enter3 allocations) allocations"
echo "minimal C++ program: $(valgrind "$BUILD/bench/bench_minimal" 2>&1 |
    sed -nE 's/.*total heap usage: ([0-9,]+) allocs.*/\1/p' | tr -d ,) allocations"
