#!/usr/bin/env bash
# The example script without a terminal, and in one too small, says why on
# one line and fails before it builds, lays out or lists anything.
source "$(dirname "$0")/lib.sh" "$@"

script="$(dirname "$0")/../../example/run.sh"
build="$TREE/example-build"

out="$(BUILD_DIR="$build" setsid bash "$script" 2>&1 </dev/null; echo "status=$?")"
check "no terminal: one line, then a failure" \
    "example/run.sh: no terminal; run it from a terminal of at least 80 x 25|status=1" \
    "$(echo "$out" | paste -sd '|')"
check "no terminal: nothing built" "no" "$([ -e "$build" ] && echo yes || echo no)"

tmux -u -L "$SOCKET" new-session -d -s "$SESSION" -x 60 -y 20 \
    "BUILD_DIR='$build' bash '$script' > '$TREE/small.out' 2>&1; echo \$? > '$TREE/status'; exec sleep 600"
wait_until '[ -s "$TREE/status" ]' "the script ended in the small terminal"
check "small terminal: one line, then a failure" \
    "example/run.sh: the terminal is 60 x 20; it needs at least 80 x 25|1" \
    "$(cat "$TREE/small.out" "$TREE/status" | paste -sd '|')"
check "small terminal: nothing built" "no" "$([ -e "$build" ] && echo yes || echo no)"
finish
