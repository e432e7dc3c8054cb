#!/usr/bin/env bash
# What the program writes in a scripted session (start, a walk through the
# form, a disk error and its erasure, a shrink below 80 x 25 and back, a
# successful rewrite) is recorded and fed to a second terminal emulator,
# pyte; its final screen and cursor are tmux's, cell for cell. The resizes
# reach pyte where the program asked the terminal for its size. The same
# session run again in GNU screen (itself in a tmux pane, whose resizes it
# follows) ends on the same screen, and shows the same one after the grow:
# GNU screen keeps its content pinned to the bottom on a resize, so a cell
# that a repaint did not clear would show there.
source "$(dirname "$0")/lib.sh" "$@"

# GNU screen's session. (lib.sh's function screen reads the tmux pane: GNU
# screen is called as a command.)
GNU_SCREEN="treld-test-$$"

end_gnu_screen() {
    command screen -S "$GNU_SCREEN" -X quit >/dev/null 2>&1 || true
    cleanup
}
trap end_gnu_screen EXIT

make_tree
mkdir -p "$TREE/d/DESIGNS"
printf '@USER PATH NAME\r\nD:\\DESIGNS\\\r\n@USER DESIGN NAME\r\nOLDNAME\r\n' > "$TREE/c/TRELD/TRELD.DEF"
printf 'startup_message off\n' > "$TREE/screenrc"

# The command that runs the program ($1 before it, as a prefix) with the
# test's drives, then notes its status.
launcher_command() {
    echo "cd '$TREE/c/WORK' && env DOS_DRIVE_C='$TREE/c' DOS_DRIVE_D='$TREE/d' DOS_DRIVE_E='$TREE/no-such-disk' DOS_PATH='C:\\TRELD' $1 '$BINARY'; echo \$? > '$TREE/status'; exec sleep 600"
}

# The tmux pane's screen, 25 rows without trailing blanks.
tmux_screen() {
    tmux -L "$SOCKET" capture-pane -p -t "$SESSION" | head -25 | sed 's/ *$//'
}

# GNU screen's window, as its hardcopy writes it.
gnu_screen_screen() {
    rm -f "$TREE/hardcopy"
    command screen -S "$GNU_SCREEN" -X hardcopy "$TREE/hardcopy"
    wait_until '[ -s "$TREE/hardcopy" ]' "GNU screen writes its hardcopy"
    head -25 "$TREE/hardcopy" | sed 's/ *$//'
}

# The scripted session in the tmux session running; the screen, read by
# function $1, is stored in $2.grown after the grow and in $2.end at the end.
scripted_session() {
    wait_for "Press <ESC> to EXIT"
    send e Enter D E S Enter N E W Enter     # walk: a drive, a directory, a name
    wait_for "disk error on drive E  Press any key"
    send x                                   # the failure is erased
    wait_until '[ "$(row 24)" = "$(printf "%55s" "")Press <ESC> to EXIT" ]' "the status line is erased"
    tmux -L "$SOCKET" resize-window -t "$SESSION" -x 70 -y 20
    wait_for "terminal 70 x 20, needs 80 x 25; ESC leaves"
    tmux -L "$SOCKET" resize-window -t "$SESSION" -x 80 -y 25
    wait_for "Press <ESC> to EXIT"
    "$1" > "$2.grown"
    send BSpace D Enter BSpace '\' D E S I G N S '\' Enter Enter   # the design directory on D:
    wait_exit
    check "the design directory's file written" "1" "$(grep -c NEW "$TREE/d/DESIGNS/treld.def")"
    "$1" > "$2.end"
}

echo "== tmux, and pyte fed what the program wrote"
rm -f "$TREE/status"
tmux -u -L "$SOCKET" new-session -d -s "$SESSION" -x 80 -y 25 \
    "$(launcher_command "strace -o '$TREE/calls' -e trace=write,ioctl -xx -s 65536")"
scripted_session tmux_screen "$TREE/tmux"
cursor > "$TREE/tmux.cursor"
"$PYTHON" - "$TREE/calls" > "$TREE/pyte.screen" <<'PY'
import re, sys
import pyte

screen = pyte.Screen(80, 25)
stream = pyte.ByteStream(screen)
tty = None
for line in open(sys.argv[1]):
    # The terminal is the descriptor that the program asks for its size.
    size = re.match(r'ioctl\((\d+), TIOCGWINSZ, \{ws_row=(\d+), ws_col=(\d+)', line)
    if size and tty is None:
        tty = size.group(1)
    if size and size.group(1) == tty:
        rows, columns = int(size.group(2)), int(size.group(3))
        if (rows, columns) != (screen.lines, screen.columns):
            screen.resize(rows, columns)
    written = re.match(r'write\((\d+), "((?:[^"\\]|\\.)*)"', line)
    if written and written.group(1) == tty:
        stream.feed(bytes.fromhex(written.group(2).replace("\\x", "")))
for row in screen.display:
    print(row.rstrip())
print("cursor %d %d" % (screen.cursor.x, screen.cursor.y))
PY
check "pyte's screen is tmux's" "$(cat "$TREE/tmux.end")" "$(sed '$d' "$TREE/pyte.screen")"
check "pyte's cursor is tmux's" "cursor $(cat "$TREE/tmux.cursor")" "$(tail -1 "$TREE/pyte.screen")"
check "the form is what both show" "        Design File Name  = NEW" "$(sed -n 22p "$TREE/tmux.end")"

echo "== GNU screen"
# The files the first run wrote go, so that this one starts as it did.
rm -f "$TREE/status" "$TREE/d/DESIGNS/treld.def" "$TREE/c/WORK/treld.def"
launcher_command "" > "$TREE/launch.sh"
SESSION="in-gnu-screen"
tmux -u -L "$SOCKET" new-session -d -s "$SESSION" -x 80 -y 25 \
    "screen -c '$TREE/screenrc' -S '$GNU_SCREEN' sh '$TREE/launch.sh'"
scripted_session gnu_screen_screen "$TREE/gnu-screen"
check "after the grow, GNU screen's screen is tmux's" \
    "$(cat "$TREE/tmux.grown")" "$(cat "$TREE/gnu-screen.grown")"
check "at the end, GNU screen's screen is tmux's" \
    "$(cat "$TREE/tmux.end")" "$(cat "$TREE/gnu-screen.end")"
finish
