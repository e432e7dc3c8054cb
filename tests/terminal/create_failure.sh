#!/usr/bin/env bash
# A design directory that does not exist and no template: the creation
# message and the RETURN prompt, then the working directory's new file.
source "$(dirname "$0")/lib.sh" "$@"

make_tree
start_launcher "$TREE/c/WORK"
wait_for "Press <ESC> to EXIT"
send d Enter N O P E Enter N A M E Enter
wait_for "....Press <RETURN> when ready !"
# The message began at row 24, column 0, over the start of the status row,
# and its line feed scrolled the screen.
check "message" " Can't create <d:\\NOPE\\treld.def> file.                Press <ESC> to EXIT" "$(row 23)"
check "prompt" "....Press <RETURN> when ready !" "$(row 24)"
check "form scrolled up by one" "        Design File Drive = d:" "$(row 18)"
send Enter
wait_exit
check "new file in the working directory" \
    "$(printf '@USER PATH NAME\r\nd:\\NOPE\r\n@USER DESIGN NAME\r\nNAME\r\n' | od -c)" \
    "$(od -c < "$TREE/c/WORK/treld.def")"
check "nothing made on drive D:" "" "$(ls "$TREE/d")"
finish
