#!/usr/bin/env bash
# What the logo writes, as a second emulator (pyte) reads the bytes the
# program sends the real terminal: PM, SOS and APC strings are dropped
# whole, however long, as terminals drop them; both cells of a wide glyph
# take its colours, '?' in the first and a blank in the second; and a
# flood of coloured lines ends on the screen the logo's own bytes make,
# cell for cell, however few writes showed it on the way.
source "$(dirname "$0")/lib.sh" "$@"

make_tree
logo="$TREE/c/TRELD/LOGO.EXE"

# Starts the program with its writes recorded in $TREE/writes.
start_traced() {
    SESSION="$1"
    rm -f "$TREE/status" "$TREE/writes"
    local command="cd '$TREE/c/WORK' && env DOS_DRIVE_C='$TREE/c' DOS_DRIVE_D='$TREE/d' DOS_PATH='C:\\TRELD' strace -o '$TREE/writes' -e trace=write -y -xx -s 65536 '$BINARY'; echo \$? > '$TREE/status'; exec sleep 600"
    tmux -u -L "$SOCKET" new-session -d -s "$SESSION" -x 80 -y 25 "$command"
}

# The cells of the screen that the hex bytes on standard input make, for
# the rows and columns of the Python slices $1 and $2: per cell its
# character, foreground, background and bold, a line per row. The PC's
# plain colours (light grey on black) are named "default", as a terminal
# shows the plain rendition.
cells() {
    "$PYTHON" -c '
import sys, pyte
rows, columns = (slice(*[int(n) if n else None for n in a.split(":")]) for a in sys.argv[1:3])
screen = pyte.Screen(80, 25)
pyte.Stream(screen).feed(bytes.fromhex(sys.stdin.read().strip()).decode("utf-8", "replace"))
for row in range(25)[rows]:
    out = []
    for column in range(80)[columns]:
        c = screen.buffer[row][column]
        fg = "default" if c.fg == "white" and not c.bold else c.fg
        bg = "default" if c.bg == "black" else c.bg
        out.append("%s/%s/%s/%d" % (c.data, fg, bg, c.bold))
    print(" ".join(out))
' "$1" "$2"
}

echo "== PM, SOS and APC strings dropped whole"
# Each case on a row of its own: the text around the strings, as written,
# and the row expected.
strings=(
    'A\033^PMTEXT\033\\B\033XSOSTEXT\033\\C\033_APCTEXT\033\\D|ABCD'
    'E\033^%s\033\\F|EF'
    'G\033^ENDED BY A SEQUENCE\033[1mH|GH'
    'I\033XENDED BY CAN\030J\033_ENDED BY SUB\032K|IJK'
)
script=""
for n in "${!strings[@]}"; do
    text="${strings[$n]%|*}"
    script+="printf '\\033[$((n + 1));1H'; "
    if [ "$n" = 1 ]; then
        # 300 KiB of PM, across many of the logo's writes and the reads of it.
        script+="printf '${text%%\%s*}'; head -c 307200 /dev/zero | tr '\\0' p; printf '${text#*%s}'; "
    else
        script+="printf '$text'; "
    fi
done
printf '#!/bin/sh\n%s\n' "$script" > "$logo"
chmod +x "$logo"
start_traced strings
wait_for "Press <ESC> to EXIT"
for n in "${!strings[@]}"; do
    check "row $n" "${strings[$n]#*|}" "$(row "$n")"
done
send Escape
wait_exit

echo "== a wide glyph's two cells"
# Row 5 painted red first, so that a cell that keeps its old colour shows
# red; the glyph goes on blue at column 2, and Z on red after it.
printf '#!/bin/sh\nprintf "\\033[6;1H\\033[41m\\033[K\\033[6;3H\\033[44m\\346\\274\\242\\033[41mZ\\033[m"\n' > "$logo"
start_traced wide
wait_for "Press <ESC> to EXIT"
send Escape
wait_exit
check "the cells of row 5 from column 1" \
    " /default/red/0 ?/default/blue/0  /default/blue/0 Z/default/red/0  /default/red/0" \
    "$(terminal_writes "$TREE/writes" | cells 5:6 1:6)"

echo "== a flood ends on the logo's own screen"
python3 - "$TREE/flood" <<'PY'
import sys
lines = []
for n in range(12000):
    lines.append("\x1b[3%dm%05d \x1b[1;3%dm%s\x1b[0m\x1b[4%dm line %d\x1b[0m\r\n"
                 % (n % 7 + 1, n, (n + 3) % 7 + 1, "abcdefghij"[n % 10] * (n % 50), n % 7 + 1, n))
open(sys.argv[1], "w").write("".join(lines))
PY
printf '#!/bin/sh\nexec cat "%s"\n' "$TREE/flood" > "$logo"
start_traced flood
wait_for "Press <ESC> to EXIT"
send Escape
wait_exit
expected="$(od -An -tx1 -v "$TREE/flood" | tr -d ' \n' | cells 0:19 :)"
check "rows 0 to 18, cell for cell" "$expected" "$(terminal_writes "$TREE/writes" | cells 0:19 :)"
check "row 18 as tmux shows it, the flood's line 11994" "11994 $(printf 'e%.0s' $(seq 44)) line 11994" "$(row 18)"
finish
