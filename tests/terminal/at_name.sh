#!/usr/bin/env bash
# A design file name typed beginning with '@', in two runs one after the
# other: the first writes it as typed; the second, which reads no name back
# (a line beginning with '@' is no value), writes it again, and both files
# come out byte for byte as the first run left them, with no line added.
source "$(dirname "$0")/lib.sh" "$@"

make_tree
mkdir -p "$TREE/d/DESIGNS"
printf '@USER PATH NAME\r\nD:\\DESIGNS\\\r\n@USER DESIGN NAME\r\nOLD\r\n' > "$TREE/c/TRELD/TRELD.DEF"
printf 'X=1\r\n@USER DESIGN NAME\r\nOLD\r\n@GRID\r\n25\r\n' > "$TREE/d/DESIGNS/treld.def"

expected_design="$(printf 'X=1\r\n@USER DESIGN NAME\r\n@N\r\n@GRID\r\n25\r\n\r\n@USER PATH NAME\r\nD:\\DESIGNS\\\r\n' | od -c)"
expected_work="$(printf '@USER PATH NAME\r\nD:\\DESIGNS\\\r\n@USER DESIGN NAME\r\n@N\r\n' | od -c)"
shown_names=("        Design File Name  = OLD" "        Design File Name  =")

# Each run gets a session of its own (see signals.sh).
for run in 1 2; do
    SESSION="run$run"
    start_launcher "$TREE/c/WORK"
    wait_for "Press <ESC> to EXIT"
    check "run $run: directory shown" '        Design File Path  = \DESIGNS\' "$(row 20)"
    check "run $run: name shown" "${shown_names[$((run - 1))]}" "$(row 21)"
    send Enter Enter
    send -l '@N'
    send Enter
    wait_exit
    check "run $run: design directory's file" "$expected_design" "$(od -c < "$TREE/d/DESIGNS/treld.def")"
    check "run $run: working directory's file" "$expected_work" "$(od -c < "$TREE/c/WORK/treld.def")"
done
finish
