#!/usr/bin/env bash
# The typical run: the design location loaded from the template, a new name
# confirmed, the design directory's and the working directory's definition
# files written, the template untouched.
source "$(dirname "$0")/lib.sh" "$@"

make_tree
mkdir -p "$TREE/d/DESIGNS"
printf '@GRID\r\n25\r\n@USER PATH NAME\r\nD:\\DESIGNS\\\r\n@USER DESIGN NAME\r\nOLDNAME\r\n' \
    > "$TREE/c/TRELD/TRELD.DEF"
cp "$TREE/c/TRELD/TRELD.DEF" "$TREE/template.before"
printf 'X=1\r\n@USER DESIGN NAME\r\nOLDNAME\r\n' > "$TREE/d/DESIGNS/treld.def"

start_launcher "$TREE/c/WORK"
wait_for "Press <ESC> to EXIT"
check "drive shown" "        Design File Drive = D:" "$(row 19)"
check "directory shown" '        Design File Path  = \DESIGNS\' "$(row 20)"
check "name shown" "        Design File Name  = OLDNAME" "$(row 21)"

send Enter Enter N E W Enter
wait_exit

expected_design="$(printf 'X=1\r\n@USER DESIGN NAME\r\nNEW\r\n\r\n@USER PATH NAME\r\nD:\\DESIGNS\\\r\n' | od -c)"
check "design directory's file" "$expected_design" "$(od -c < "$TREE/d/DESIGNS/treld.def")"
expected_work="$(printf '@GRID\r\n25\r\n@USER PATH NAME\r\nD:\\DESIGNS\\\r\n@USER DESIGN NAME\r\nNEW\r\n' | od -c)"
check "working directory's file" "$expected_work" "$(od -c < "$TREE/c/WORK/treld.def")"
check "template untouched" "" "$(cmp "$TREE/template.before" "$TREE/c/TRELD/TRELD.DEF" 2>&1)"
check "no temporary file left" "" "$(ls "$TREE/d/DESIGNS" "$TREE/c/WORK" | grep -i temp || true)"
finish
