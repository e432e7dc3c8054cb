#!/usr/bin/env bash
# A design drive that is not ready: the disk error is reported with its drive
# letter on the status line, the working directory's file is not written, and
# after a key the form is offered again.
source "$(dirname "$0")/lib.sh" "$@"

make_tree
start_launcher "$TREE/c/WORK" "DOS_DRIVE_E='$TREE/no-such-disk'"
wait_for "Press <ESC> to EXIT"
send e Enter D E S Enter N A M E Enter
wait_for "disk error on drive E  Press any key"
check "status line" " disk error on drive E  Press any key                  Press <ESC> to EXIT" "$(row 24)"
check "working directory untouched" "" "$(ls "$TREE/c/WORK")"
send C-c                      # any key ends the wait, Ctrl-C included
erased="$(printf '%55s' '')Press <ESC> to EXIT"
wait_until '[ "$(row 24)" = "$erased" ]' "the status line is erased and the hint kept"
check "form offered again with the values" "        Design File Drive = e:" "$(row 19)"
send Escape
wait_exit
check "still nothing written" "" "$(ls "$TREE/c/WORK")"
finish
