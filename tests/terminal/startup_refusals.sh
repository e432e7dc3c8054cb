#!/usr/bin/env bash
# Start-up refusals: a working directory under no drive, no terminal, a
# terminal that cannot place the cursor, and a terminal smaller than 80 x 25
# each give one line on standard error and exit status 0, with no file
# written and nothing drawn; also when standard error is a closed pipe. Each
# line fits the 80-column terminal it may complain about without wrapping.
source "$(dirname "$0")/lib.sh" "$@"

make_tree
# A working directory too long to be named whole in one line.
deep="$TREE/elsewhere/$(printf 'directory-%02d/' $(seq 1 8))end"
mkdir -p "$deep"

# Checks that refusal $2 (named $1) is at most 79 characters long.
check_width() {
    check "$1: within 79 characters" "yes" "$([ "${#2}" -le 79 ] && echo yes || echo "no, ${#2}")"
    echo "    said: $2"
}

# The working directory lies under no mapped drive; the line names the end
# of its path.
out="$(cd "$deep" && DOS_DRIVE_C="$TREE/c" setsid "$BINARY" 2>&1 </dev/null; echo "status=$?")"
check "under no drive: status 0" "status=0" "$(echo "$out" | tail -1)"
check "under no drive: one line" "2" "$(echo "$out" | grep -c .)"
check "under no drive: the path's end" "yes" "$(echo "$out" | head -1 | grep -q 'directory-08/end$' && echo yes || echo no)"
check_width "under no drive" "$(echo "$out" | head -1)"

# No controlling terminal at all.
out="$(cd "$TREE/c/WORK" && DOS_DRIVE_C="$TREE/c" DOS_PATH='C:\TRELD' setsid "$BINARY" 2>&1 </dev/null; echo "status=$?")"
check "no terminal: status 0" "status=0" "$(echo "$out" | tail -1)"
check "no terminal: one line" "2" "$(echo "$out" | grep -c .)"
check_width "no terminal" "$(echo "$out" | head -1)"

# A terminal of 60 x 20.
tmux -u -L "$SOCKET" new-session -d -s small -x 60 -y 20 \
    "cd '$TREE/c/WORK' && DOS_DRIVE_C='$TREE/c' DOS_PATH='C:\\TRELD' '$BINARY' 2> '$TREE/small.err'; echo \$? > '$TREE/status'; exec sleep 600"
wait_until '[ -s "$TREE/status" ]' "the small terminal's run ended"
check "small terminal: status 0" "0" "$(cat "$TREE/status")"
check "small terminal: one line" "1" "$(grep -c . "$TREE/small.err")"
check "small terminal: names the size" "yes" "$(grep -q '60' "$TREE/small.err" && grep -q '80' "$TREE/small.err" && echo yes || echo no)"
check_width "small terminal" "$(cat "$TREE/small.err")"

# TERM=dumb: refused before anything is sent to the terminal.
rm -f "$TREE/status"
tmux -u -L "$SOCKET" new-session -d -s dumb -x 80 -y 25 \
    "cd '$TREE/c/WORK' && TERM=dumb DOS_DRIVE_C='$TREE/c' DOS_PATH='C:\\TRELD' '$BINARY' 2> '$TREE/dumb.err'; echo \$? > '$TREE/status'; exec sleep 600"
wait_until '[ -s "$TREE/status" ]' "the dumb terminal's run ended"
check "TERM=dumb: status 0" "0" "$(cat "$TREE/status")"
check "TERM=dumb: one line naming it" "1 1" "$(grep -c . "$TREE/dumb.err") $(grep -c 'dumb' "$TREE/dumb.err")"
check "TERM=dumb: nothing drawn" "0" "$(tmux -L "$SOCKET" capture-pane -p -t dumb | grep -c . || true)"
check_width "TERM=dumb" "$(cat "$TREE/dumb.err")"

# An unset TERM is taken as a VT100: the form comes up.
tmux -u -L "$SOCKET" new-session -d -s "$SESSION" -x 80 -y 25 \
    "cd '$TREE/c/WORK' && env -u TERM DOS_DRIVE_C='$TREE/c' DOS_PATH='C:\\TRELD' '$BINARY'; exec sleep 600"
wait_for "Press <ESC> to EXIT"
send Escape

# Standard error a pipe whose reader has gone: the refusal's write fails,
# and the status is still 0 rather than death by SIGPIPE.
mkfifo "$TREE/fifo"
exec 3<>"$TREE/fifo" 4>"$TREE/fifo" 3<&-
out="$(cd "$deep" && DOS_DRIVE_C="$TREE/c" env --default-signal=PIPE setsid -w "$BINARY" 2>&4 </dev/null; echo "status=$?")"
exec 4>&-
check "closed pipe: status 0" "status=0" "$out"

check "no file written anywhere" "" "$(find "$TREE/c/WORK" "$TREE/elsewhere" -type f)"
finish
