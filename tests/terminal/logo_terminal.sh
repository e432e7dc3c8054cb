#!/usr/bin/env bash
# The logo on a terminal of its own: the modes, colours and scroll margins it
# leaves never reach the real terminal, its picture stays in the screen
# through a resize and a suspend, what it coloured stays coloured under the
# form and nothing else, a logo that stops is continued, Ctrl-C or Ctrl-\
# ends it alone, it gets the keys it reads in its own terminal's modes and
# the form gets those it left, and nothing it started outlives it or the
# launcher, in a session of its own either.
source "$(dirname "$0")/lib.sh" "$@"

make_tree
logo="$TREE/c/TRELD/LOGO.EXE"

# LOGO.EXE becomes the shell script $1.
set_logo() {
    printf '#!/bin/sh\n%s\n' "$1" > "$logo"
    chmod +x "$logo"
}

# Each run gets a session of its own, and none is killed before the end:
# a session started while the server is still going away fails.
runs=0
restart() {
    runs=$((runs + 1))
    SESSION="run$runs"
    start_launcher "$TREE/c/WORK"
}

# The screen with its renditions, as tmux keeps them.
screen_with_renditions() {
    tmux -L "$SOCKET" capture-pane -p -e -t "$SESSION"
}

# The background colour (SGR 40 to 47, or 49: the default) of the cell of row
# $1, column $2, from the renditions tmux writes where they change.
background_at() {
    screen_with_renditions | python3 -c '
import re, sys
row, column = int(sys.argv[1]), int(sys.argv[2])
background = 49
for number, line in enumerate(sys.stdin.read().split("\n")):
    at = 0
    for piece in re.split("(\x1b\\[[0-9;]*m)", line):
        if piece.startswith("\x1b["):
            for p in (piece[2:-1] or "0").split(";"):
                p = int(p or 0)
                if p == 0 or p == 49:
                    background = 49
                elif 40 <= p <= 47:
                    background = p
            continue
        if number == row and at <= column < at + len(piece):
            print(background)
            sys.exit(0)
        at += len(piece)
    if number == row:
        print(background)
        sys.exit(0)
' "$1" "$2"
}

pane_flags() {
    tmux -L "$SOCKET" display -p -t "$SESSION" \
        'insert=#{insert_flag} origin=#{origin_flag} alternate=#{alternate_on} keypad=#{keypad_flag}'
}

echo "== a logo that leaves colour, insert mode, origin mode and margins set"
set_logo "printf '\\033[2;5HLOGO-PICTURE\\033[7;9r\\033[?6h\\033[4h\\033[1;33m\\033[?1h\\033='"
restart
wait_for "Press <ESC> to EXIT"
check "the logo's picture" "    LOGO-PICTURE" "$(row 1)"
check "the drive on its row, not pushed right" "        Design File Drive =" "$(row 19)"
check "the hint on row 24" "$(printf '%55s' '')Press <ESC> to EXIT" "$(row 24)"
check "the real terminal's modes untouched" "insert=0 origin=0 alternate=0 keypad=0" "$(pane_flags)"
# tmux writes a rendition only where one is set: the form is plain.
check "the form drawn plain" "" "$(screen_with_renditions | sed -n '20,25p' | grep -F $'\033[' || true)"
send Escape
wait_exit
check "modes still the terminal's own at the end" "insert=0 origin=0 alternate=0 keypad=0" "$(pane_flags)"

echo "== a logo that paints a background under the form"
set_logo "printf '\\033[44m'; for r in 20 21 22; do printf '\\033[%d;1H\\033[K' \$r; done; printf '\\033[m'"
restart
wait_for "Press <ESC> to EXIT"
check "the drive field's label blue" "44" "$(background_at 19 8)"
check "the directory field's value blue" "44" "$(background_at 20 28)"
check "the name row's last cell blue" "44" "$(background_at 21 79)"
check "the row above, never coloured, plain" "49" "$(background_at 18 8)"
check "the hint row, never coloured, plain" "49" "$(background_at 24 60)"
check "the form's text" "        Design File Drive =" "$(row 19)"
send Escape
wait_exit

echo "== the logo's picture after a shrink and back, and after a suspend"
set_logo "printf '\\033[6;11HPICTURE-ROW-5\\033[1;31m\\033[7;11HRED'"
restart
wait_for "Press <ESC> to EXIT"
tmux -L "$SOCKET" resize-window -t "$SESSION" -x 60 -y 20
wait_for "needs 80 x 25"
tmux -L "$SOCKET" resize-window -t "$SESSION" -x 80 -y 25
wait_for "Press <ESC> to EXIT"
check "the picture shown again after the resize" "          PICTURE-ROW-5" "$(row 5)"
check "its colour too" "1" "$(screen_with_renditions | sed -n 7p | grep -c $'\033\\[[0-9;]*91m' || true)"
pid="$(launcher_pid)"
kill -STOP "$pid"
wait_until '[ "$(ps -o stat= -p "$pid" | cut -c1)" = T ]' "the launcher is stopped"
printf '\033[2J' > "$(pane_tty)"
kill -CONT "$pid"
wait_for "PICTURE-ROW-5"
check "the picture shown again after the resume" "          PICTURE-ROW-5" "$(row 5)"
check "and the form" "$(printf '%55s' '')Press <ESC> to EXIT" "$(row 24)"
send Escape
wait_exit

echo "== a logo that stops itself is continued"
for stop in STOP TSTP; do
    set_logo "kill -$stop \$\$; printf 'AFTER-THE-$stop'"
    restart
    wait_for "Press <ESC> to EXIT"
    check "SIG$stop: the logo went on to its end" "AFTER-THE-$stop" "$(row 0)"
    send Escape
    wait_exit
done

echo "== Ctrl-C and Ctrl-\\ typed end the logo alone; its keys and the ones it left"
# The logo never ends by itself: only the key can end it. An ESC just
# before is still deciding between a key and a sequence when Ctrl-C comes:
# the interrupt goes at once all the same, and takes the ESC from the
# logo's input queue with it, as a terminal's interrupt does.
for keys in C-c 'C-\' 'Escape C-c'; do
    set_logo "printf 'WAITING'; while :; do sleep 1; done"
    restart
    wait_for "WAITING"
    send $keys
    wait_for "Press <ESC> to EXIT"
    check "$keys: the launcher goes on to the form" "        Design File Drive =" "$(row 19)"
    check "$keys: and waits there" "" "$(cat "$TREE/status" 2>/dev/null)"
    send Escape
    wait_exit
done

set_logo "stty -echo; printf 'READING'; read line; printf '\\rGOT[%s]' \"\$line\"; sleep 0.5"
restart
wait_for "READING"
send -l "typed by hand"
send Enter
sleep 0.1
send -l "Q"
wait_for "Press <ESC> to EXIT"
check "the logo read its line" "GOT[typed by hand]" "$(row 0)"
check "the key it left reaches the form" "        Design File Drive = Q" "$(row 19)"
send Escape
wait_exit

echo "== keys reach the logo as its own terminal sends them, in its modes"
# tmux sends Up and Home to the real terminal in its normal cursor mode; a
# logo that asks for the application mode gets them in that mode's form.
for case in 'h:033 O A 033 O H x' 'l:033 [ A 033 [ H x'; do
    mode="${case%%:*}" expected="${case#*:}"
    set_logo "printf '\\033[?1$mode'; stty raw -echo; printf 'READING'; got=\$(dd bs=1 count=7 2>/dev/null | od -An -c | tr -s ' '); printf '\\r\\nGOT[%s]' \"\$got\"; sleep 0.5"
    restart
    wait_for "READING"
    send Up Home x
    wait_for "Press <ESC> to EXIT"
    check "cursor keys in mode ?1$mode" "GOT[ $expected]" "$(row 1)"
    send Escape
    wait_exit
done

echo "== nothing of the logo's group outlives it"
set_logo "(trap '' HUP TERM; while :; do printf x; sleep 0.1; done) & echo \$! > '$TREE/child'; printf 'LEFT-A-CHILD'"
restart
wait_for "Press <ESC> to EXIT"
wait_until '[ -s "$TREE/child" ]' "the logo's child is known"
child="$(cat "$TREE/child")"
wait_until '! kill -0 "$child"' "the child of a logo that ended is gone"
send Escape
wait_exit

set_logo "(trap '' HUP TERM; while :; do sleep 0.1; done) & echo \$! > '$TREE/child'; echo \$\$ > '$TREE/logo'; printf 'RUNNING'; sleep 30"
rm -f "$TREE/child"
restart
wait_for "RUNNING"
wait_until '[ -s "$TREE/child" ]' "the logo's child is known"
child="$(cat "$TREE/child")"
kill -TERM "$(launcher_pid)"
wait_exit
wait_until '! kill -0 "$child"' "on SIGTERM the logo's child that ignores it is gone too"
check "the logo is gone" "gone" "$(kill -0 "$(cat "$TREE/logo")" 2>/dev/null || echo gone)"

echo "== nothing of the logo's session outlives it, in a group of its own either"
# A job of a shell with job control has a process group of its own; this
# one ignores the hang-up and SIGTERM and goes on writing until it is
# killed; its pid is its group's.
job="(trap '' HUP TERM; while :; do date >> '$TREE/job.log'; sleep 0.1; done) & echo \$! > '$TREE/job';"
session_job_left() {
    wait_until '[ -s "$TREE/job" ]' "the logo's job is known"
    local pid
    pid="$(cat "$TREE/job")"
    if [ "${TRELD_HOST_CALLS:-linux}" = posix ]; then
        # The POSIX forms find no orphan of the logo's: the job is left.
        check "$1: the job is left by the POSIX forms" "left" "$(kill -0 "$pid" && echo left)"
        kill -KILL "$pid"
    else
        wait_until '! kill -0 "$pid"' "$1: the job in a group of its own is gone" ||
            kill -KILL -- "-$pid"
        check "$1: its group is gone" "gone" "$(kill -0 -- "-$pid" 2>/dev/null || echo gone)"
    fi
}
set_logo "set -m; $job printf 'LEFT-A-JOB'"
rm -f "$TREE/job"
restart
wait_for "Press <ESC> to EXIT"
session_job_left "after the logo's end"
send Escape
wait_exit

set_logo "set -m; $job printf 'RUNNING'; sleep 30"
rm -f "$TREE/job"
restart
wait_for "RUNNING"
kill -TERM "$(launcher_pid)"
wait_exit
session_job_left "on SIGTERM"

echo "== nothing the logo started in a session of its own outlives it"
# Out of reach of the kill of the logo's group and of the hang-up of its
# terminal: each is gone by the time the form shows, or on SIGTERM before the
# launcher ends. The logo waits until the pid is written, so that the
# process has started for certain.
plain="setsid sh -c 'echo \$\$ > \"$TREE/away\"; exec sleep 60' &"
deaf="setsid sh -c 'trap \"\" HUP TERM; sleep 60 & echo \$! > \"$TREE/away\"; wait' &"
deep="setsid sh -c '(setsid sh -c \"echo \\\$\\\$ > $TREE/away; exec sleep 60\" &); sleep 60' &"
wait_for_pid="while [ ! -s '$TREE/away' ]; do sleep 0.01; done"
for case in "sleep:$plain" "deaf:$deaf" "deep:$deep"; do
    name="${case%%:*}" start="${case#*:}"
    for ending in form SIGTERM; do
        rm -f "$TREE/away"
        if [ "$ending" = form ]; then
            set_logo "$start $wait_for_pid; printf 'STARTED-AWAY'"
        else
            set_logo "$start $wait_for_pid; printf 'RUNNING'; sleep 30"
        fi
        restart
        if [ "$ending" = form ]; then
            wait_for "Press <ESC> to EXIT"
        else
            wait_for "RUNNING"
            kill -TERM "$(launcher_pid)"
            wait_exit
        fi
        away="$(cat "$TREE/away")"
        if [ "${TRELD_HOST_CALLS:-linux}" = posix ]; then
            check "$name, $ending: left by the POSIX forms" "left" "$(kill -0 "$away" && echo left)"
            kill -KILL "$away"
        else
            check "$name, $ending: gone" "gone" "$(kill -0 "$away" 2>/dev/null || echo gone)"
        fi
        if [ "$ending" = form ]; then
            send Escape
            wait_exit
        fi
    done
done
finish
