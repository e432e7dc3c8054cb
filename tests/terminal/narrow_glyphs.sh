#!/usr/bin/env bash
# A locale that is not UTF-8: a design name of CP437 glyphs (an accent, a
# single and a double line, a full block) is shown with the lines in the
# VT100 line-drawing set; the accent is '?' under the C locale and the
# locale's own byte under Latin-1; the block is '?' in both. The terminal is
# handed back in ASCII.
source "$(dirname "$0")/lib.sh" "$@"

make_tree
mkdir -p "$TREE/d/DESIGNS"
printf '@USER PATH NAME\r\nD:\\DESIGNS\\\r\n' > "$TREE/c/TRELD/TRELD.DEF"
printf '@USER DESIGN NAME\r\nA\202\304\272\333Z\r\n' > "$TREE/d/DESIGNS/treld.def"

# Row $1 as tmux holds it, with its line-drawing cells between SO and SI.
row_with_sets() {
    tmux -L "$SOCKET" capture-pane -p -e -t "$SESSION" | sed -n "$(( $1 + 1 ))p" | sed 's/ *$//'
}

SESSION="c"
start_launcher "$TREE/c/WORK" LC_ALL=C
wait_for "Design File Name"
check "C: the name row" "        Design File Name  = A?"$'\016'"qx"$'\017'"?Z" "$(row_with_sets 21)"
send Escape
wait_exit

# Latin-1, from a locale made here; the bytes the program writes are
# looked at, since tmux reads UTF-8.
mkdir -p "$TREE/locale"
if ! localedef -i de_DE -f ISO-8859-1 "$TREE/locale/de_DE.ISO-8859-1" 2>/dev/null; then
    fail "localedef cannot make a Latin-1 locale"
    finish
fi
SESSION="latin1"
rm -f "$TREE/status"
command="cd '$TREE/c/WORK' && env LOCPATH='$TREE/locale' LC_ALL=de_DE.ISO-8859-1 DOS_DRIVE_C='$TREE/c' DOS_DRIVE_D='$TREE/d' DOS_PATH='C:\\TRELD' strace -o '$TREE/writes' -e trace=write -xx -s 65536 '$BINARY'; echo \$? > '$TREE/status'; exec sleep 600"
tmux -u -L "$SOCKET" new-session -d -s "$SESSION" -x 80 -y 25 "$command"
wait_for "Design File Name"
send Escape
wait_exit
# Every byte written to the terminal, in order, as hex.
written="$(python3 - "$TREE/writes" <<'PY'
import re, sys
out = b""
for line in open(sys.argv[1]):
    m = re.match(r'write\((\d+), "((?:[^"\\]|\\.)*)"', line)
    if m and m.group(1) != "2":
        out += bytes.fromhex(m.group(2).replace("\\x", ""))
print(out.hex())
PY
)"
hex_of() {
    printf '%s' "$1" | od -An -tx1 | tr -d ' \n'
}
name_hex="$(hex_of "A")e9$(hex_of $'\e(0qx\e(B')3f$(hex_of Z)"
case "$written" in
*"$name_hex"*) echo "ok: Latin-1: the name's bytes" ;;
*) fail "Latin-1: the name's bytes [$name_hex] are not in what was written" ;;
esac
check "Latin-1: a line-drawing selection is ended" \
    "$(printf '%s' "$written" | python3 -c 'import sys; h = bytes.fromhex(sys.stdin.read()); print(h.count(b"\x1b(0") > 0 and h.rfind(b"\x1b(B") > h.rfind(b"\x1b(0"))')" "True"
finish
