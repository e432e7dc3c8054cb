#!/usr/bin/env bash
# A locale that is not UTF-8: a design name of CP437 glyphs (an accent, a
# single and a double line, a full block) is shown with the lines in the
# VT100 line-drawing set; the accent is '?' under the C locale and the
# locale's own byte under Latin-1; the block is '?' in both. The terminal is
# handed back in ASCII. Typed text is read in the locale's character set:
# under Latin-1 the byte of e acute types CP437's, and a sign CP437 lacks
# types nothing; under the C locale no byte past ASCII types anything, the
# UTF-8 of e acute included.
source "$(dirname "$0")/lib.sh" "$@"

make_tree
mkdir -p "$TREE/d/DESIGNS"
printf '@USER PATH NAME\r\nD:\\DESIGNS\\\r\n' > "$TREE/c/TRELD/TRELD.DEF"
# The design name each run starts from.
design_name() {
    printf '@USER DESIGN NAME\r\nA\202\304\272\333Z\r\n' > "$TREE/d/DESIGNS/treld.def"
}
design_name

# The value line after the design file name's key line in file $1, as bytes
# with its CR LF.
name_value() {
    sed -n '/^@USER DESIGN NAME\r$/{n;p;q}' "$1" | od -An -tx1 | tr -s ' \n' ' '
}

# Into the name field: x (which replaces the value), the bytes of hex
# string $1, then y and Enter.
type_name() {
    send Enter Enter x
    send -H $1
    send y Enter
}

# Row $1 as tmux holds it, with its line-drawing cells between SO and SI.
row_with_sets() {
    tmux -L "$SOCKET" capture-pane -p -e -t "$SESSION" | sed -n "$(( $1 + 1 ))p" | sed 's/ *$//'
}

SESSION="c"
start_launcher "$TREE/c/WORK" LC_ALL=C
wait_for "Design File Name"
check "C: the name row" "        Design File Name  = A?"$'\016'"qx"$'\017'"?Z" "$(row_with_sets 21)"
type_name "c3 a9 e9"
wait_exit
check "C: nothing past ASCII typed" " 78 79 0d 0a " "$(name_value "$TREE/d/DESIGNS/treld.def")"

# Latin-1, from a locale made here; the bytes the program writes are
# looked at, since tmux reads UTF-8.
mkdir -p "$TREE/locale"
if ! localedef -i de_DE -f ISO-8859-1 "$TREE/locale/de_DE.ISO-8859-1" 2>/dev/null; then
    fail "localedef cannot make a Latin-1 locale"
    finish
fi
SESSION="latin1"
rm -f "$TREE/status"
design_name
command="cd '$TREE/c/WORK' && env LOCPATH='$TREE/locale' LC_ALL=de_DE.ISO-8859-1 DOS_DRIVE_C='$TREE/c' DOS_DRIVE_D='$TREE/d' DOS_PATH='C:\\TRELD' strace -o '$TREE/writes' -e trace=write -y -xx -s 65536 '$BINARY'; echo \$? > '$TREE/status'; exec sleep 600"
tmux -u -L "$SOCKET" new-session -d -s "$SESSION" -x 80 -y 25 "$command"
wait_for "Design File Name"
type_name "e9 d7"
wait_exit
check "Latin-1: e acute typed as CP437's, the sign CP437 lacks dropped" " 78 82 79 0d 0a " \
    "$(name_value "$TREE/d/DESIGNS/treld.def")"
check "Latin-1: and the working directory's file the same" " 78 82 79 0d 0a " \
    "$(name_value "$TREE/c/WORK/treld.def")"
written="$(terminal_writes "$TREE/writes")"
hex_of() {
    printf '%s' "$1" | od -An -tx1 | tr -d ' \n'
}
name_hex="$(hex_of "A")e9$(hex_of $'\e(0qx\e(B')3f$(hex_of Z)"
case "$written" in
*"$name_hex"*) echo "ok: Latin-1: the name's bytes" ;;
*) fail "Latin-1: the name's bytes [$name_hex] are not in what was written" ;;
esac
# The field shows e acute in Latin-1, then y: the written bytes, read as
# Latin-1 by a second emulator, end with that name row, however the keys
# were split into steps (a cell left as it was is not written again).
check "Latin-1: the typed name shown" "        Design File Name  = x"$'\u00e9'"y" \
    "$(printf '%s' "$written" | "$PYTHON" -c '
import sys, pyte
screen = pyte.Screen(80, 25)
pyte.Stream(screen).feed(bytes.fromhex(sys.stdin.read()).decode("latin-1"))
print(screen.display[21].rstrip())')"
check "Latin-1: a line-drawing selection is ended" \
    "$(printf '%s' "$written" | python3 -c 'import sys; h = bytes.fromhex(sys.stdin.read()); print(h.count(b"\x1b(0") > 0 and h.rfind(b"\x1b(B") > h.rfind(b"\x1b(0"))')" "True"
finish
