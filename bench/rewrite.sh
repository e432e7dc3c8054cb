#!/usr/bin/env bash
# The rewrite of a definition file of 4 KiB, 1 MiB and 64 MiB: its system
# calls, its time against cp of the same file plus one sync of the copy
# (alternated in one run), and the peak memory of a whole run of treld-start
# that rewrites a file of that size.
# Usage: bench/rewrite.sh BUILD_DIR [ROUNDS]
source "$(dirname "$0")/lib.sh" "$1"
rounds="${2:-7}"
make_tree

# A definition file of about $1 bytes: many ordinary entries, then ours.
make_def() {
    python3 - "$1" "$2" <<'PY'
import sys
size, path = int(sys.argv[1]), sys.argv[2]
line = b"@SETTING %06d\r\nvalue of an ordinary entry, carried through\r\n"
out = bytearray()
i = 0
while len(out) < size - 64:
    out += line % i
    i += 1
out += b"@USER PATH NAME\r\nD:\\DESIGNS\\\r\n@USER DESIGN NAME\r\nBOARD\r\n"
open(path, "wb").write(bytes(out[:max(size, 0)]) if len(out) > size else bytes(out))
PY
}

design="$TREE/d/DESIGNS/treld.def"
for size in 4096 1048576 67108864; do
    make_def "$size" "$TREE/source.def"
    cp "$TREE/source.def" "$design"
    (cd "$TREE/c/WORK" && DOS_DRIVE_C="$TREE/c" DOS_DRIVE_D="$TREE/d" \
        strace -o "$TREE/rewrite.strace" "$BUILD/bench/bench_rewrite_once")
    # Only the calls of the rewrite: from the first open of the design directory on.
    calls=$(awk '/DESIGNS/ { on = 1 } on' "$TREE/rewrite.strace" | sed -E 's/^([a-z_0-9]+)\(.*/\1/;t;d' |
        sort | uniq -c | sort -rn | awk '{ printf "%s %s, ", $2, $1 }')
    echo "rewrite of $size bytes, system calls: ${calls%, }"

    python3 - "$rounds" "$TREE" "$BUILD/bench/bench_rewrite_once" "$size" <<'PY'
import os, shutil, statistics, subprocess, sys, time
rounds, tree, rewrite, size = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
source = os.path.join(tree, "source.def")
design = os.path.join(tree, "d", "DESIGNS", "treld.def")
copy = os.path.join(tree, "copy.def")
env = dict(os.environ, DOS_DRIVE_C=os.path.join(tree, "c"), DOS_DRIVE_D=os.path.join(tree, "d"))
ours, theirs = [], []
for _ in range(rounds):
    shutil.copyfile(source, design)
    subprocess.run(["sync"], check=True)
    start = time.perf_counter()
    subprocess.run([rewrite], env=env, cwd=os.path.join(tree, "c", "WORK"), check=True)
    ours.append(time.perf_counter() - start)
    if os.path.exists(copy):
        os.unlink(copy)
    subprocess.run(["sync"], check=True)
    start = time.perf_counter()
    subprocess.run(["cp", design, copy], check=True)
    subprocess.run(["sync", copy], check=True)
    theirs.append(time.perf_counter() - start)
a, b = statistics.median(ours), statistics.median(theirs)
print("rewrite of %s bytes: median time %.2f x that of cp plus sync of the copy (%d rounds, alternated)"
      % (size, a / b, rounds))
PY

    cp "$TREE/source.def" "$design"
    rm -f "$TREE/c/WORK/treld.def"
    WAIT_FOR=EXIT KEYS='\r \r \r' run_on_pty /usr/bin/time -f %M -o "$TREE/rss" "$BINARY" >/dev/null || true
    echo "whole run rewriting $size bytes (both files): peak resident memory $(cat "$TREE/rss") KiB"
done
