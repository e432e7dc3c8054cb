#!/usr/bin/env bash
# Name resolution: the system calls of a name that exists in its exact
# spelling, and the time of the search for the main program along a PATH of
# 200 directories of 5,000 files each (none holding it) against 200 plain
# failed stat calls and against a bare listing of the same 200 directories,
# the three alternated in every round.
# Usage: bench/path_search.sh BUILD_DIR [ENTRIES] [FILES]
source "$(dirname "$0")/lib.sh" "$1"
entries="${2:-200}"
files="${3:-5000}"
make_tree

echo "system calls of the start-up, by the names they resolve:"
WAIT_FOR=EXIT KEYS='\x1b' run_on_pty strace -y -o "$TREE/listing" "$BINARY" >/dev/null || true
for name in c/TRELD/TRELD1.EXE c/TRELD/TRELD.DEF d/DESIGNS/treld.def; do
    directory="$TREE/${name%/*}"
    opened=$(grep -cE -- "^openat2\(AT_FDCWD[^,]*, \"$directory\"" "$TREE/listing" || true)
    named=$(grep -cF -- "<$directory>, \"${name##*/}\"" "$TREE/listing" || true)
    echo "    $name (exists as spelled): its directory opened in one call $opened time(s)," \
         "$named call(s) naming it there"
done
echo "    (LOGO.EXE is looked up once, by the execve of the child, which strace without -f leaves out)"
echo "    directory scans (getdents64 runs read to their end): $(grep -cE '^getdents64\(.* = 0$' "$TREE/listing")"

python3 - "$TREE/p" "$entries" "$files" <<'PY'
import os, sys
root, entries, files = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
for d in range(entries):
    directory = os.path.join(root, "D%03d" % d)
    os.makedirs(directory)
    for f in range(files):
        os.close(os.open(os.path.join(directory, "F%05d.DAT" % f), os.O_CREAT | os.O_WRONLY, 0o644))
PY
dos_path=""
host_dirs=()
for d in $(seq 0 $((entries - 1))); do
    name=$(printf 'D%03d' "$d")
    dos_path="$dos_path${dos_path:+;}C:\\P\\$name"
    host_dirs+=("$TREE/c/P/$name")
done
mv "$TREE/p" "$TREE/c/P"
cd "$TREE/c/WORK"
DOS_DRIVE_C="$TREE/c" DOS_PATH="$dos_path" strace -c -o "$TREE/search.strace" \
    "$BUILD/bench/bench_path_search" 1 "${host_dirs[@]}" >/dev/null
echo "system calls of two searches, 400 failed stat calls and two listings of the directories, by name:"
awk 'NR > 2 && $NF != "total" && $4 ~ /^[0-9]+$/ { print "    " $4, $NF }' "$TREE/search.strace" | sort -rn | head -8
DOS_DRIVE_C="$TREE/c" DOS_PATH="$dos_path" nice "$BUILD/bench/bench_path_search" 21 "${host_dirs[@]}"
