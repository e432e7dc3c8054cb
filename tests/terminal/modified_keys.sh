#!/usr/bin/env bash
# Keys with Shift, Ctrl or Alt, as tmux sends them to its pane, type the
# characters of their PC scan codes: a, Shift-F1, Ctrl-Left, Alt-1, Ctrl-F1,
# Alt-F1 and b give aTsx^hb; Shift-Tab and Ctrl-Page Up give the bytes 0x0F
# and 0x84, shown as their CP437 glyphs. Keys the PC does not deliver type
# nothing.
source "$(dirname "$0")/lib.sh" "$@"

make_tree
mkdir -p "$TREE/d/DESIGNS"

# The value line after the design file name's key line, as bytes with its
# CR LF.
name_value() {
    sed -n '/^@USER DESIGN NAME\r$/{n;p;q}' "$1" | od -An -tx1 | tr -s ' \n' ' '
}

start_launcher "$TREE/c/WORK"
wait_for "Press <ESC> to EXIT"
send d Enter D E S I G N S Enter
send a S-F1 C-Left M-1 C-F1 M-F1
send F11 C-Up M-Left C-S-F1 b   # none of these is delivered by the PC
wait_for "Design File Name  = aTsx^hb"
send Enter
wait_exit
typed="$(printf 'aTsx^hb\r\n' | od -An -tx1 | tr -s ' \n' ' ')"
check "name in the design directory's file" "$typed" "$(name_value "$TREE/d/DESIGNS/treld.def")"
check "name in the working directory's file" "$typed" "$(name_value "$TREE/c/WORK/treld.def")"
tmux -L "$SOCKET" kill-session -t "$SESSION"

start_launcher "$TREE/c/WORK"
wait_for "Design File Name  = aTsx^hb"
send Enter Enter BTab C-PPage Enter
wait_exit
check "Shift-Tab and Ctrl-Page Up shown" "        Design File Name  = ☼ä" "$(row 21)"
check "and written as their scan codes" " 0f 84 0d 0a " "$(name_value "$TREE/d/DESIGNS/treld.def")"
finish
