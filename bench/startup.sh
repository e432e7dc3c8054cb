#!/usr/bin/env bash
# Start-up cost: instructions (callgrind) and system calls (strace) of
# treld-start from exec to the form waiting for its first key, with a logo
# that ends at once and left out of the counts, side by side with a C++
# program that only starts and ends and one that uses iostreams.
# Usage: bench/startup.sh BUILD_DIR
source "$(dirname "$0")/lib.sh" "$@"
make_tree

minimal=$(instructions "$BUILD/bench/bench_minimal")
iostreams=$(instructions "$BUILD/bench/bench_iostreams")
# A run that ends with ESC at the first key, and one with one key more: the
# difference is what one key costs, which the first run holds once.
esc_run=$(WAIT_FOR=EXIT KEYS='\x1b' instructions "$BINARY")
two_keys=$(WAIT_FOR=EXIT KEYS='\x1b[A \x1b' instructions "$BINARY")
key=$((two_keys - esc_run))
launcher=$((esc_run - key))
echo "instructions: minimal program $minimal, iostreams program $iostreams"
echo "instructions: treld-start ESC run $esc_run, one key more $two_keys;" \
     "to the first wait about $launcher ($(awk "BEGIN { printf \"%.2f\", $launcher / $minimal }") x minimal)"

sys_minimal=$(syscalls "$BUILD/bench/bench_minimal")
sys_iostreams=$(syscalls "$BUILD/bench/bench_iostreams")
sys_esc=$(WAIT_FOR=EXIT KEYS='\x1b' syscalls "$BINARY")
sys_two=$(WAIT_FOR=EXIT KEYS='\x1b[A \x1b' syscalls "$BINARY")
echo "system calls: minimal program $sys_minimal, iostreams program $sys_iostreams," \
     "treld-start ESC run $sys_esc, one key more $sys_two"

# The full listing, for a look at calls made twice.
WAIT_FOR=EXIT KEYS='\x1b' run_on_pty strace -o "$TREE/listing" "$BINARY" >/dev/null || true
echo "system calls of the ESC run by name:"
sed -E 's/^([a-z_0-9]+)\(.*/\1/;t;d' "$TREE/listing" | sort | uniq -c | sort -rn | sed 's/^/    /'
echo "paths looked up more than once (open, stat, readlink):"
grep -oE '^(openat|newfstatat|readlink)\((AT_FDCWD, )?"[^"]*"' "$TREE/listing" |
    sort | uniq -c | awk '$1 > 1 { print "    " $0 }'
