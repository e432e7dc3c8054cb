#!/usr/bin/env bash
# A suspended program continued in the background under an interactive
# shell: bg leaves the terminal to the shell (its modes, its screen) and the
# program stops again, as a terminal program does there; fg takes the
# terminal back with the form shown again; and kill %1 on the suspended
# program, which sends SIGTERM and SIGCONT, ends it at once without
# touching the terminal.
source "$(dirname "$0")/lib.sh" "$@"

make_tree
tmux -u -L "$SOCKET" new-session -d -s "$SESSION" -x 80 -y 25 \
    "env -i PATH=/usr/bin:/bin TERM=screen LC_ALL=C.UTF-8 PS1='prompt\$ ' bash --norc --noprofile -i"
wait_for 'prompt$'
tty="$(pane_tty)"
modes_before="$(stty -a < "$tty")"
send "cd '$TREE/c/WORK' && DOS_DRIVE_C='$TREE/c' DOS_DRIVE_D='$TREE/d' DOS_PATH='C:\\TRELD' '$BINARY'" Enter
wait_for "Press <ESC> to EXIT"
pid="$(launcher_pid)"

# The program's state letter (T: stopped), and how often it has run.
state() {
    ps -o stat= -p "$pid" | cut -c1
}
switches() {
    awk '/ctxt_switches/ { n += $2 } END { print n }' "/proc/$pid/status"
}

kill -TSTP "$pid"
wait_until '[ "$(state)" = T ]' "the launcher is stopped"
wait_for 'prompt$'
ran="$(switches)"
send "clear; bg" Enter
wait_until '[ "$(switches)" != "$ran" ] && [ "$(state)" = T ]' \
    "the launcher continued in the background stops again"
send "echo shell-has-it" Enter
wait_for "shell-has-it"
sleep 0.3
check "bg: the shell's modes stay" "$modes_before" "$(stty -a < "$tty")"
check "bg: the form is not drawn over the shell" "0" "$(screen | grep -c 'Press <ESC> to EXIT' || true)"

send "clear; fg" Enter
wait_until '[ "$(screen | grep -c "Press <ESC> to EXIT")" = 1 ] && [ "$(row 21)" = "        Design File Name  =" ]' \
    "fg shows the form again" || screen
wait_until '[ "$(stty -a < "$tty" | grep -o -- "-icanon")" = -icanon ]' "raw mode is back after fg"
send z
wait_for "Design File Drive = z"

kill -TSTP "$pid"
wait_until '[ "$(state)" = T ]' "the launcher is stopped again"
wait_for 'prompt$'
send "clear; kill %1" Enter
# Ended: gone, or a zombie that the shell has not waited for yet.
wait_until '[ "$(state)" = "" ] || [ "$(state)" = Z ]' "kill %1 ended the suspended launcher"
send "echo after-kill" Enter
wait_for "after-kill"
check "kill %1: the shell's modes stay" "$modes_before" "$(stty -a < "$tty")"
check "kill %1: the form is not drawn over the shell" "0" "$(screen | grep -c 'Press <ESC> to EXIT' || true)"
check "no file in the working directory" "" "$(ls "$TREE/c/WORK")"
finish
