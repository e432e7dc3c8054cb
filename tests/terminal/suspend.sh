#!/usr/bin/env bash
# Suspend and resume under an interactive shell: kill -TSTP stops the
# program and the shell has the terminal; fg takes it again, in raw mode,
# with the form shown again; a typed key lands in the field and ESC
# ends the program with status 0.
source "$(dirname "$0")/lib.sh" "$@"

make_tree
tmux -u -L "$SOCKET" new-session -d -s "$SESSION" -x 80 -y 25 \
    "env -i PATH=/usr/bin:/bin TERM=screen LC_ALL=C.UTF-8 PS1='prompt\$ ' bash --norc --noprofile -i"
wait_for 'prompt$'
tty="$(pane_tty)"
send "cd '$TREE/c/WORK' && DOS_DRIVE_C='$TREE/c' DOS_DRIVE_D='$TREE/d' DOS_PATH='C:\\TRELD' '$BINARY'" Enter
wait_for "Press <ESC> to EXIT"
pid="$(launcher_pid)"
check "raw mode in the form" "-icanon -echo" "$(stty -a < "$tty" | grep -o -- '-\?icanon\|-\?echo\b' | xargs)"

kill -TSTP "$pid"
wait_for "Stopped"
wait_until '[ "$(ps -o stat= -p "$pid" | cut -c1)" = T ]' "the launcher is stopped"
wait_for 'prompt$'

# The job's status comes back as fg's.
send "fg; echo \$? > '$TREE/status'" Enter
wait_until '[ "$(screen | grep -c "Press <ESC> to EXIT")" = 1 ] && [ "$(row 21)" = "        Design File Name  =" ]' \
    "the form is shown again"
wait_until '[ "$(stty -a < "$tty" | grep -o -- "-icanon")" = -icanon ]' "raw mode is back"
check "drive row" "        Design File Drive =" "$(row 19)"
check "directory row" "        Design File Path  =" "$(row 20)"
check "hint row" "$(printf '%55s' '')Press <ESC> to EXIT" "$(row 24)"
check "nothing but the form" "4" "$(screen | grep -c .)"
check "cursor in the drive field" "28 19" "$(cursor)"
send z
wait_for "Design File Drive = z"
send Escape
wait_exit
check "no file in the working directory" "" "$(ls "$TREE/c/WORK")"
finish
