#!/usr/bin/env bash
# What a terminal sends besides keys, between the letters of a field: an X10
# mouse report, OSC and DCS replies, an APC string, a CSI reply and an SGR
# mouse report. Only the letters land, on the screen and in the file.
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
wait_for "Design File Name  = ABCDEFG"
check "name row" "        Design File Name  = ABCDEFG" "$(row 21)"
send Enter
wait_exit
check "the name written" "ABCDEFG" "$(tr -d '\r' < "$TREE/c/WORK/treld.def" | sed -n '/@USER DESIGN NAME/{n;p}')"
finish
