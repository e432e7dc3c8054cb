#!/usr/bin/env bash
# kill -INT, -QUIT and -TERM while a long-running logo program draws: the
# signal is passed on to the logo, which is gone afterwards; the terminal's
# modes are as before (stty -a on the pane's terminal); status 0. A logo
# that ignores them is killed after the grace time. Ctrl-C
# typed at the terminal meanwhile ends the logo alone, as on DOS: the form
# follows.
source "$(dirname "$0")/lib.sh" "$@"

make_tree
# A logo that draws until it is stopped.
printf '#!/bin/sh\nwhile :; do printf "LOGO "; sleep 0.1; done\n' > "$TREE/c/TRELD/LOGO.EXE"

# Each signal gets a session of its own, and none is killed before the
# end: killing the last session ends the tmux server, and a session started
# while it is still going away fails with "server exited unexpectedly".
for signal in INT QUIT TERM; do
    SESSION="$signal"
    rm -f "$TREE/status" "$TREE/before" "$TREE/after"
    command="ulimit -c 0; stty -a > '$TREE/before'; cd '$TREE/c/WORK' && env DOS_DRIVE_C='$TREE/c' DOS_DRIVE_D='$TREE/d' DOS_PATH='C:\\TRELD' '$BINARY'; echo \$? > '$TREE/status'; stty -a > '$TREE/after'; exec sleep 600"
    tmux -u -L "$SOCKET" new-session -d -s "$SESSION" -x 80 -y 25 "$command"
    wait_for "LOGO LOGO"
    kill -"$signal" "$(launcher_pid)"
    wait_until '[ -s "$TREE/after" ]' "the launcher ended ($signal)"
    check "$signal: exit status" "0" "$(cat "$TREE/status")"
    check "$signal: terminal modes as before" "$(cat "$TREE/before")" "$(cat "$TREE/after")"
    wait_until '! pgrep -f "$TREE/c/TRELD/LOGO.EXE"' "no logo process is left ($signal)"
done
# A logo that ignores the signals itself is killed once the launcher's
# grace time (half a second) has passed: the launcher ends within that time
# and a second of sending TERM.
printf '#!/bin/sh\ntrap "" INT QUIT TERM\nwhile :; do printf "STUBBORN "; sleep 0.1; done\n' \
    > "$TREE/c/TRELD/LOGO.EXE"
SESSION="stubborn"
rm -f "$TREE/status"
command="ulimit -c 0; cd '$TREE/c/WORK' && env DOS_DRIVE_C='$TREE/c' DOS_DRIVE_D='$TREE/d' DOS_PATH='C:\\TRELD' '$BINARY'; echo \$? > '$TREE/status'; exec sleep 600"
tmux -u -L "$SOCKET" new-session -d -s "$SESSION" -x 80 -y 25 "$command"
wait_for "STUBBORN STUBBORN"
sent_ms=$(( $(date +%s%N) / 1000000 ))
kill -TERM "$(launcher_pid)"
if wait_until '[ -s "$TREE/status" ]' "the launcher ended (a logo that ignores TERM)"; then
    ended_ms=$(( $(date +%s%N) / 1000000 ))
    check "a logo that ignores TERM: exit status" "0" "$(cat "$TREE/status")"
    check "a logo that ignores TERM: ended within 1500 ms" "yes" \
        "$([ $((ended_ms - sent_ms)) -le 1500 ] && echo yes || echo "no, $((ended_ms - sent_ms)) ms")"
fi
wait_until '! pgrep -f "$TREE/c/TRELD/LOGO.EXE"' "no logo process is left (a logo that ignores TERM)"
printf '#!/bin/sh\nwhile :; do printf "LOGO "; sleep 0.1; done\n' > "$TREE/c/TRELD/LOGO.EXE"

SESSION="t"
start_launcher "$TREE/c/WORK"
wait_for "LOGO LOGO"
send C-c
wait_for "Press <ESC> to EXIT"
wait_until '! pgrep -f "$TREE/c/TRELD/LOGO.EXE"' "no logo process is left after Ctrl-C"
send Escape
wait_exit

check "no file in the working directory" "" "$(ls "$TREE/c/WORK")"
finish
