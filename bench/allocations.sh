#!/usr/bin/env bash
# Heap allocations of a whole run (start-up, logo, form, rewrite of both
# definition files, exit) under valgrind, the logo child left out, for a few
# definition-file sizes, PATH lengths and numbers of keys, with the
# example's logo, and in the locales of the three kinds of terminal: UTF-8
# (C.UTF-8, as every other line here), ASCII (C) and a one-byte character
# set (Latin-1, a locale made with localedef), each with where its
# allocations are made.
# Usage: bench/allocations.sh BUILD_DIR
source "$(dirname "$0")/lib.sh" "$1"
make_tree

# The allocation count of one run with the current tree, DOS_PATH_VALUE,
# KEYS and the locale's variables LOCALE_ENV (none: C.UTF-8), with
# valgrind's further options VALGRIND_OPTIONS.
allocations() {
    rm -f "$TREE/c/WORK/treld.def"
    # shellcheck disable=SC2086 # each is a word of its own
    WAIT_FOR=EXIT run_on_pty env ${LOCALE_ENV:-} valgrind --log-file="$TREE/memcheck" \
        ${VALGRIND_OPTIONS:-} "$BINARY" >/dev/null || true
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
# The run of 3 keys in each locale with the logo that ends at once.
rm -f "$TREE/c/TRELD/LOGO.EXE"
printf '#!/bin/sh\nexit 0\n' > "$TREE/c/TRELD/LOGO.EXE"
chmod +x "$TREE/c/TRELD/LOGO.EXE"
mkdir -p "$TREE/locale"
latin1=""
if localedef -i de_DE -f ISO-8859-1 "$TREE/locale/de_DE.ISO-8859-1" 2>/dev/null; then
    latin1=yes
fi
echo "locale C.UTF-8, 3 keys: $(KEYS=$enter3 allocations) allocations"
echo "locale C (ASCII), 3 keys: $(LOCALE_ENV=LC_ALL=C KEYS=$enter3 allocations) allocations"
if [ -n "$latin1" ]; then
    # With valgrind's tree of every allocation's stack (those freed again
    # too): then the program's functions under which they are made, each
    # with the blocks allocated under it.
    latin1_env="LOCPATH=$TREE/locale LC_ALL=de_DE.ISO-8859-1"
    count="$(LOCALE_ENV=$latin1_env KEYS=$enter3 VALGRIND_OPTIONS="--num-callers=64 --xtree-memory=full --xtree-memory-file=$TREE/xtree" allocations)"
    echo "locale de_DE.ISO-8859-1 (Latin-1), 3 keys: $count allocations"
    callgrind_annotate --inclusive=yes --auto=no --show=totBk "$TREE/xtree" 2>/dev/null \
        | awk '/:(locale_codeset|cp437_begin_narrow)\(|:main$/ {
                   count = $1; gsub(/,/, "", count); sub(/^[^:]*:/, "", $0)
                   printf "  %s under %s\n", count, $0 }'
else
    echo "locale de_DE.ISO-8859-1 (Latin-1): localedef cannot make it here (the locales package)"
fi
echo "minimal C++ program: $(valgrind "$BUILD/bench/bench_minimal" 2>&1 |
    sed -nE 's/.*total heap usage: ([0-9,]+) allocs.*/\1/p' | tr -d ,) allocations"
