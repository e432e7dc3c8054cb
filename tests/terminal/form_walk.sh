#!/usr/bin/env bash
# A walk through the form in a real terminal: values typed into each field,
# moves with Up and Down, and ESC, which ends the program writing nothing.
source "$(dirname "$0")/lib.sh" "$@"

make_tree
start_launcher "$TREE/c/WORK"
wait_for "Press <ESC> to EXIT"
check "drive label" "        Design File Drive =" "$(row 19)"
check "hint" "$(printf '%55s' '')Press <ESC> to EXIT" "$(row 24)"

send d Enter                  # drive field: d, on to the directory
send P R O J Down             # directory: PROJ, on to the name
send C H I P                  # name: CHIP, not yet confirmed
send Up                       # back to the directory: shown again
send Up                       # and to the drive
send x Down                   # drive becomes x:
wait_for "Design File Drive = x:"
send Escape
wait_exit

check "drive row" "        Design File Drive = x:" "$(row 19)"
check "directory row" '        Design File Path  = \PROJ' "$(row 20)"
check "name row" "        Design File Name  = CHIP" "$(row 21)"
check "no file in the working directory" "" "$(ls "$TREE/c/WORK")"
check "no file on drive D:" "" "$(ls "$TREE/d")"
finish
