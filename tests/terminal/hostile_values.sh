#!/usr/bin/env bash
# Values in the definition files that hold a title-setting sequence, a
# screen-clearing one, cursor moves and control bytes are shown as glyphs
# and act on nothing: the pane's title stays, the logo's line above the form
# stays, and the form stands where it belongs.
source "$(dirname "$0")/lib.sh" "$@"

make_tree
printf '#!/bin/sh\necho LOGO-WAS-HERE\n' > "$TREE/c/TRELD/LOGO.EXE"
printf '@USER PATH NAME\r\nD:\\\033]0;PWNED\007\033[2J\033[1;1H\001\r\n' > "$TREE/c/WORK/treld.def"
printf '@USER DESIGN NAME\r\n\033]2;PWNED\007\033[H\033[2J\r\n' > "$TREE/c/TRELD/TRELD.DEF"

start_launcher "$TREE/c/WORK"
wait_for "Press <ESC> to EXIT"
# The title is read once both values are on the screen, after any sequence
# in them would have reached the pane.
shown_directory='        Design File Path  = \←]0;PWNED←[2J←[1;1H☺'
shown_name='        Design File Name  = ←]2;PWNED←[H←[2J'
wait_until '[ "$(row 20)" = "$shown_directory" ] && [ "$(row 21)" = "$shown_name" ]' \
    "both values are shown"
title="$(tmux -L "$SOCKET" display -p -t "$SESSION" '#{pane_title}')"
case "$title" in
    *PWNED*) fail "the pane title was set from a value: [$title]" ;;
    *) echo "ok: pane title untouched ([$title])" ;;
esac
check "logo line kept" "LOGO-WAS-HERE" "$(row 0)"
# ESC shows as an arrow and 0x01 as a face; the bell rings, as on DOS.
check "directory shown as glyphs" "$shown_directory" "$(row 20)"
check "name shown as glyphs" "$shown_name" "$(row 21)"
check "hint in place" "Press <ESC> to EXIT" "$(row 24 | sed 's/^ *//')"
send Escape
wait_exit
finish
