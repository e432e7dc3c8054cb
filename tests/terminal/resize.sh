#!/usr/bin/env bash
# A resize while the form waits: below 80 x 25 the pane shows one line naming
# both sizes and keys other than ESC are dropped; widened again, the form is
# shown whole and works on; ESC while small ends the program, writing
# nothing.
source "$(dirname "$0")/lib.sh" "$@"

make_tree
start_launcher "$TREE/c/WORK"
wait_for "Press <ESC> to EXIT"
send d                                  # the drive field now shows d
wait_for "Design File Drive = d"
rows_before="$(for r in 19 20 21 22 23 24; do row $r; done)"
cursor_before="$(cursor)"
check "cursor in the drive field" "29 19" "$cursor_before"

tmux -L "$SOCKET" resize-window -t "$SESSION" -x 60 -y 20
wait_for "terminal 60 x 20, needs 80 x 25; ESC leaves"
check "the notice alone, at the top left" "terminal 60 x 20, needs 80 x 25; ESC leaves" "$(screen | grep .)"
pid="$(launcher_pid)"
read_before="$(bytes_read "$pid")"
send x Enter                            # not acted on while the form is unseen
wait_until '[ "$(bytes_read "$pid")" -ge $((read_before + 2)) ]' "the launcher has read both keys"

tmux -L "$SOCKET" resize-window -t "$SESSION" -x 80 -y 25
wait_for "Press <ESC> to EXIT"
check "rows 19 to 24 as before" "$rows_before" "$(for r in 19 20 21 22 23 24; do row $r; done)"
check "cursor as before" "$cursor_before" "$(cursor)"
check "the notice is gone" "" "$(row 0)"
send e                                  # the form works on: the drive field takes e
wait_for "Design File Drive = de"
check "cursor after the typed key" "30 19" "$(cursor)"

# Narrower only, then ESC while small.
tmux -L "$SOCKET" resize-window -t "$SESSION" -x 79 -y 25
wait_for "terminal 79 x 25, needs 80 x 25"
send Escape
wait_exit
check "no file in the working directory" "" "$(ls "$TREE/c/WORK")"
check "no file on drive D:" "" "$(ls "$TREE/d")"
finish
