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

# Under a parent that runs the program as a job of its own and leaves the
# terminal's modes alone when it stops (a shell resets them itself): the
# program gives the terminal back in its modes of before, seen while it is
# stopped, and takes it again in raw mode once continued.
cat > "$TREE/parent.py" <<'PARENT'
import os, signal, sys
child = os.fork()
if child == 0:
    os.setpgid(0, 0)
    signal.signal(signal.SIGTTOU, signal.SIG_IGN)
    os.tcsetpgrp(0, os.getpgrp())
    signal.signal(signal.SIGTTOU, signal.SIG_DFL)
    os.execv(sys.argv[1], [sys.argv[1]])
os.setpgid(child, child)
with open(sys.argv[2], "w") as parent_pid:
    parent_pid.write(str(os.getpid()))
while True:
    _, status = os.waitpid(child, os.WUNTRACED)
    if not os.WIFSTOPPED(status):
        break
print(os.waitstatus_to_exitcode(status), file=open(sys.argv[3], "w"))
PARENT
SESSION="parent"
rm -f "$TREE/status"
tmux -u -L "$SOCKET" new-session -d -s "$SESSION" -x 80 -y 25 \
    "stty -a > '$TREE/before'; cd '$TREE/c/WORK' && env DOS_DRIVE_C='$TREE/c' DOS_DRIVE_D='$TREE/d' DOS_PATH='C:\\TRELD' $PYTHON '$TREE/parent.py' '$BINARY' '$TREE/parent' '$TREE/status'; exec sleep 600"
wait_for "Press <ESC> to EXIT"
tty="$(pane_tty)"
pid="$(pgrep -P "$(cat "$TREE/parent")" -x treld-start)"
check "raw mode under the parent" "-icanon -echo" "$(stty -a < "$tty" | grep -o -- '-\?icanon\|-\?echo\b' | xargs)"
kill -TSTP "$pid"
wait_until '[ "$(ps -o stat= -p "$pid" | cut -c1)" = T ]' "the launcher is stopped under the parent"
check "stopped: the terminal's modes of before" "$(cat "$TREE/before")" "$(stty -a < "$tty")"
kill -CONT "$pid"
wait_until '[ "$(stty -a < "$tty" | grep -o -- "-icanon")" = -icanon ]' "raw mode is back once continued"
send Escape
wait_exit
check "no file in the working directory" "" "$(ls "$TREE/c/WORK")"
finish
