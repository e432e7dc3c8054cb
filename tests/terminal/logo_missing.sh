#!/usr/bin/env bash
# A logo program that cannot be started: the error line at the top-left of
# the blank screen, exit status 0, and no file touched.
source "$(dirname "$0")/lib.sh" "$@"

make_tree
rm "$TREE/c/TRELD/LOGO.EXE"
# A logo elsewhere along PATH is not looked for.
mkdir -p "$TREE/c/OTHER"
printf '#!/bin/sh\nexit 0\n' > "$TREE/c/OTHER/LOGO.EXE"
chmod +x "$TREE/c/OTHER/LOGO.EXE"
start_launcher "$TREE/c/WORK" "DOS_PATH='C:\\OTHER;C:\\TRELD'"
wait_for "error *** Failed to display Kestralon logo"
wait_exit
check "message at the top-left" "error *** Failed to display Kestralon logo" "$(row 0)"
check "rest of the screen blank" "" "$(screen | sed -n '2,25p' | tr -d ' \n')"
check "no file written" "" "$(ls "$TREE/c/WORK")"
finish
