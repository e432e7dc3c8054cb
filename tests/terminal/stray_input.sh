#!/usr/bin/env bash
# What a terminal sends besides keys, between the letters of a field: an X10
# mouse report, OSC and DCS replies, an APC string, a CSI reply and an SGR
# mouse report, and strings of thousands of bytes. Only the letters land,
# on the screen and in the file.
source "$(dirname "$0")/lib.sh" "$@"

# The bytes of a string, for send-keys -H.
hex() {
    printf '%s' "$1" | od -An -tx1 | xargs
}

make_tree
start_launcher "$TREE/c/WORK"
wait_for "Press <ESC> to EXIT"
send Enter Enter                        # to the name field
send A
send -H $(hex $'\e[M !!')               # X10 mouse report
send B
send -H $(hex $'\e]11;rgb:0000/0000/0000\e\\')
send C
send -H $(hex $'\eP1$r0m\e\\')          # DCS reply
send D
send -H $(hex $'\e_Gi=1;OK\e\\')
send E
send -H $(hex $'\e[?62;22c')
send F
send -H $(hex $'\e[<0;10;5M')
send G
# Replies far longer than any buffer: a clipboard reply of 1,000 bytes, a
# DCS reply and sixel data. send-keys passes only the first few dozen bytes
# of a string, so these are pasted.
paste() {
    printf '%s' "$1" > "$TREE/paste"
    tmux -L "$SOCKET" load-buffer -b long "$TREE/paste"
    tmux -L "$SOCKET" paste-buffer -r -d -b long -t "$SESSION"
}
paste $'\e]52;c;'"$(head -c 1000 /dev/zero | tr '\0' A)"$'\a'
paste $'\eP1+r'"$(head -c 700 /dev/zero | tr '\0' 6)"$'\e\\'
paste $'\ePq#0;2;0;0;0'"$(head -c 3000 /dev/zero | tr '\0' '~')"$'-\e\\'
send H
wait_for "Design File Name  = ABCDEFGH"
check "name row" "        Design File Name  = ABCDEFGH" "$(row 21)"
send Enter
wait_exit
check "the name written" "ABCDEFGH" "$(tr -d '\r' < "$TREE/c/WORK/treld.def" | sed -n '/@USER DESIGN NAME/{n;p}')"
finish
