#!/usr/bin/env bash
# What comes while the design directory's file is rewritten (the program
# held there by strace, which delays the sync of its copy): a terminating
# signal or a hang-up lets that rewrite complete whole, starts no other
# (the working directory gets no file) and ends the program at once with
# status 0; a resize is painted before the program ends.
source "$(dirname "$0")/lib.sh" "$@"

HOLD_US=1500000  # how long the first sync of a copy is held
# The number of fsync in the program's own system-call table, which
# /proc/PID/syscall shows: a 32-bit x86 program on an x86-64 host calls
# through the i386 table.
if [[ "$(readelf -h "$BINARY")" =~ Machine:[[:space:]]*Intel\ 80386 ]]; then
    FSYNC="$(printf '#include <asm/unistd_32.h>\n__NR_fsync\n' | cpp -P - | tail -1)"
else
    FSYNC="$(printf '#include <sys/syscall.h>\nSYS_fsync\n' | cpp -P - | tail -1)"
fi

make_tree
mkdir -p "$TREE/d/DESIGNS"
printf '@USER PATH NAME\r\nD:\\DESIGNS\\\r\n@USER DESIGN NAME\r\nOLDNAME\r\n' > "$TREE/c/TRELD/TRELD.DEF"
expected_design="$(printf '@USER DESIGN NAME\r\nNEW\r\n\r\n@USER PATH NAME\r\nD:\\DESIGNS\\\r\n' | od -c)"

# Starts the program under strace in session $SESSION and confirms a new
# name; returns once the program ($pid, run by $tracer) is held at the sync
# of its design directory's copy. strace's times of the sync and of the end
# go to $TREE/trace.
start_held() {
    rm -f "$TREE/status" "$TREE/trace" "$TREE/d/DESIGNS/treld.def" "$TREE/c/WORK/treld.def"
    printf '@USER DESIGN NAME\r\nOLDNAME\r\n' > "$TREE/d/DESIGNS/treld.def"
    local command="cd '$TREE/c/WORK' && env DOS_DRIVE_C='$TREE/c' DOS_DRIVE_D='$TREE/d' DOS_PATH='C:\\TRELD' strace -ttt -T -o '$TREE/trace' -e trace=fsync,exit_group -e inject=fsync:delay_enter=$HOLD_US:when=1 '$BINARY'; echo \$? > '$TREE/status'; exec sleep 600"
    tmux -u -L "$SOCKET" new-session -d -s "$SESSION" -x 80 -y 25 "$command"
    wait_for "Press <ESC> to EXIT"
    tracer="$(pgrep -P "$(tmux -L "$SOCKET" display -p -t "$SESSION" '#{pane_pid}')" -x strace)"
    pid="$(pgrep -P "$tracer" -x treld-start)"
    send Enter Enter N E W Enter
    wait_until '[ -e "$TREE/d/DESIGNS/temp.tmp" ] && [ "$(cut -d" " -f1 "/proc/$pid/syscall")" = "$FSYNC" ]' \
        "the program is held at the sync of the design directory's copy"
}

# The milliseconds from the end of the held sync to the program's end, by
# strace's clock: the program's own time, whatever the machine's load.
after_the_hold_ms() {
    awk '/^[0-9.]+ fsync\(.*DELAYED/ { gsub(/[<>]/, "", $NF); end = $1 + $NF }
         /^[0-9.]+ exit_group\(/ { if (end) printf "%d\n", ($1 - end) * 1000 }' "$TREE/trace"
}

# The program ended with status 0 at once (within a second) after the held
# rewrite; $1 names the case.
ended_at_once() {
    wait_until '[ -s "$TREE/status" ]' "the program ended"
    check "$1: exit status" "0" "$(cat "$TREE/status")"
    local took
    took="$(after_the_hold_ms)"
    if [ -z "$took" ] || [ "$took" -gt 1000 ]; then
        fail "$1: the program took ${took:-an unknown time} ms to end after the held rewrite"
    fi
    check "$1: the design directory's file written whole" "$expected_design" \
        "$(od -c < "$TREE/d/DESIGNS/treld.def")"
    check "$1: no rewrite of the working directory" "" "$(ls "$TREE/c/WORK")"
    check "$1: no copy left" "" "$(ls "$TREE/d/DESIGNS" | grep -i temp || true)"
}

# Each in a session of its own; none is killed before the end (see
# signals.sh).
for signal in TERM HUP INT USR1; do
    SESSION="$signal"
    start_held
    kill -"$signal" "$pid"
    ended_at_once "$signal"
done

# A hang-up: the pane's terminal goes away (the other sessions keep the
# server).
SESSION="hangup"
start_held
tmux -L "$SOCKET" kill-session -t "$SESSION"
wait_until '! kill -0 "$pid"' "the program ended on the hang-up"
check "hang-up: the design directory's file written whole" "$expected_design" \
    "$(od -c < "$TREE/d/DESIGNS/treld.def")"
check "hang-up: no rewrite of the working directory" "" "$(ls "$TREE/c/WORK")"

# Resizes while the copy is written. Shrunk and widened again: the form is
# shown whole at the end, where it was. Shrunk alone: the end shows what a
# terminal too small shows, not a form cut short and moved up a row.
SESSION="resize"
start_held
tmux -L "$SOCKET" resize-window -t "$SESSION" -x 59 -y 24
sleep 0.2
tmux -L "$SOCKET" resize-window -t "$SESSION" -x 80 -y 25
wait_until '[ -s "$TREE/status" ]' "the program ended after the resize"
check "resize: exit status" "0" "$(cat "$TREE/status")"
check "resize: drive row" "        Design File Drive = D:" "$(row 19)"
check "resize: directory row" '        Design File Path  = \DESIGNS\' "$(row 20)"
check "resize: name row" "        Design File Name  = NEW" "$(row 21)"
check "resize: hint row" "$(printf '%55s' '')Press <ESC> to EXIT" "$(row 24)"
check "resize: nothing but the form" "4" "$(screen | grep -c .)"
check "resize: both files written" "$expected_design" "$(od -c < "$TREE/d/DESIGNS/treld.def")"
SESSION="shrink"
start_held
tmux -L "$SOCKET" resize-window -t "$SESSION" -x 59 -y 24
wait_until '[ -s "$TREE/status" ]' "the program ended after the shrink"
check "shrink: exit status" "0" "$(cat "$TREE/status")"
check "shrink: the notice alone" "terminal 59 x 24, needs 80 x 25; ESC leaves" "$(screen | grep .)"
finish
