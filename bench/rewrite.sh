#!/usr/bin/env bash
# The rewrite of a definition file. First for files of 4 KiB, 1 MiB and
# 64 MiB of ordinary entries: its system calls, its time against the least
# safe replacement of the same file, against that replacement proving its
# copy by reading it back, and the least against cp plus one sync of the
# copy (alternated in every round), and the peak memory of a whole run of
# treld-start that rewrites a file of that size. Then for each kind of
# content of bench/make_def.py in a file of SIZE bytes: the time against the
# two replacements, and the instructions per byte of the rewrite and of the
# least safe replacement (callgrind, the whole process). With
# OTHER_BUILD (another build of the benchmarks, say of an older commit), its
# rewrite is timed in the same rounds and counted beside.
# Every ratio is given as the range and median of the rounds.
# Usage: bench/rewrite.sh BUILD_DIR [ROUNDS] [SIZE] [OTHER_BUILD]
source "$(dirname "$0")/lib.sh" "$1"
rounds="${2:-7}"
content_size="${3:-67108864}"
other="${4:+$(realpath "$4")/bench/bench_rewrite_once}"
make_tree

design="$TREE/d/DESIGNS/treld.def"
least="$BUILD/bench/bench_least_replace"
once="$BUILD/bench/bench_rewrite_once"
# Runs "$@" (a command that runs $once) in C:\WORK with the drives mapped.
on_drives() {
    (cd "$TREE/c/WORK" && DOS_DRIVE_C="$TREE/c" DOS_DRIVE_D="$TREE/d" "$@")
}
time_rewrite() {
    python3 "$BENCH_DIR/time_rewrite.py" "$rounds" "$TREE" "$once" \
        "$least" "$TREE/source.def" "$1" ${other:+"$other"}
}

for size in 4096 1048576 67108864; do
    python3 "$BENCH_DIR/make_def.py" settings "$size" "$TREE/source.def"
    cp "$TREE/source.def" "$design"
    on_drives strace -o "$TREE/rewrite.strace" "$once"
    # Only the calls of the rewrite: from the first open of the design directory on.
    calls=$(awk '/DESIGNS/ { on = 1 } on' "$TREE/rewrite.strace" | sed -E 's/^([a-z_0-9]+)\(.*/\1/;t;d' |
        sort | uniq -c | sort -rn | awk '{ printf "%s %s, ", $2, $1 }')
    echo "rewrite of $size bytes, system calls: ${calls%, }"
    time_rewrite "rewrite of $size bytes"
    cp "$TREE/source.def" "$design"
    rm -f "$TREE/c/WORK/treld.def"
    WAIT_FOR=EXIT KEYS='\r \r \r' run_on_pty /usr/bin/time -f %M -o "$TREE/rss" "$BINARY" >/dev/null || true
    echo "whole run rewriting $size bytes (both files): peak resident memory $(cat "$TREE/rss") KiB"
done

for kind in settings lf user-keys tiny kib-lines one-line; do
    python3 "$BENCH_DIR/make_def.py" "$kind" "$content_size" "$TREE/source.def"
    bytes=$(stat -c %s "$TREE/source.def")
    time_rewrite "$kind, $bytes bytes"
    cp "$TREE/source.def" "$design"
    ours=$(count_instructions on_drives valgrind --tool=callgrind --callgrind-out-file="$TREE/callgrind.out" "$once")
    beside=""
    if [ -n "$other" ]; then
        cp "$TREE/source.def" "$design"
        theirs=$(count_instructions on_drives valgrind --tool=callgrind --callgrind-out-file="$TREE/callgrind.out" "$other")
        beside=" (other build $(awk "BEGIN { printf \"%.2f\", $theirs / $bytes }"))"
    fi
    cp "$TREE/source.def" "$design"
    floor=$(count_instructions valgrind --tool=callgrind --callgrind-out-file="$TREE/callgrind.out" "$least" "$design")
    echo "$kind, $bytes bytes: instructions per byte: rewrite $(awk "BEGIN { printf \"%.2f\", $ours / $bytes }")$beside," \
         "least safe replacement $(awk "BEGIN { printf \"%.3f\", $floor / $bytes }")"
done
