# Shared steps of the real-terminal tests: treld-start in an 80 x 25 tmux
# pane, driven with send-keys and read with capture-pane.
# Usage from a test: source lib.sh "$@"  (arguments: treld-start, LOGO.EXE)

set -euo pipefail
export LC_ALL=C.UTF-8

BINARY="$(realpath "$1")"
LOGO_BINARY="$(realpath "$2")"
TREE="$(mktemp -d /tmp/treld-tmux-XXXXXX)"
SOCKET="treld-test-$$"
SESSION="t"
FAILURES=0
# The Python of the second emulator, pyte: Debian's pyte is for the
# system's Python.
PYTHON=/usr/bin/python3

cleanup() {
    tmux -L "$SOCKET" kill-server 2>/dev/null || true
    chmod -R u+w "$TREE" 2>/dev/null || true
    rm -rf "$TREE"
}
trap cleanup EXIT

# The package in C:\TRELD with a logo that ends at once, the working
# directory C:\WORK, and drive D: for designs.
make_tree() {
    mkdir -p "$TREE/c/TRELD" "$TREE/c/WORK" "$TREE/d"
    : > "$TREE/c/TRELD/TRELD1.EXE"
    printf '#!/bin/sh\nexit 0\n' > "$TREE/c/TRELD/LOGO.EXE"
    chmod +x "$TREE/c/TRELD/LOGO.EXE"
}

# Starts treld-start in host directory $1, with the given extra environment
# assignments; its exit status lands in $TREE/status when it ends.
start_launcher() {
    local dir="$1"; shift
    rm -f "$TREE/status"
    local command="cd '$dir' && env DOS_DRIVE_C='$TREE/c' DOS_DRIVE_D='$TREE/d' DOS_PATH='C:\\TRELD' $* '$BINARY' ignored arguments; echo \$? > '$TREE/status'; exec sleep 600"
    tmux -u -L "$SOCKET" new-session -d -s "$SESSION" -x 80 -y 25 "$command"
}

screen() {
    tmux -L "$SOCKET" capture-pane -p -t "$SESSION"
}

# The pane's cursor as "column row", both from 0.
cursor() {
    tmux -L "$SOCKET" display -p -t "$SESSION" '#{cursor_x} #{cursor_y}'
}

# The pane's terminal device.
pane_tty() {
    tmux -L "$SOCKET" display -p -t "$SESSION" '#{pane_tty}'
}

# The pid of the treld-start that the pane's first process started.
launcher_pid() {
    pgrep -P "$(tmux -L "$SOCKET" display -p -t "$SESSION" '#{pane_pid}')" -x treld-start
}

# The bytes process $1 has read so far.
bytes_read() {
    awk '/^rchar:/ { print $2 }' "/proc/$1/io"
}

# How long a wait for the screen or a process may take before the test
# fails, in seconds: a minute, or TRELD_TEST_WAIT_SECONDS. It only stops a
# test that hangs; what a test proves never rests on it, so that a slow or
# loaded machine passes too.
WAIT_SECONDS="${TRELD_TEST_WAIT_SECONDS:-60}"

# Succeeds as soon as command $1 (run with eval) does; fails once
# WAIT_SECONDS have passed without it.
poll_until() {
    local poll_end=$((SECONDS + WAIT_SECONDS))
    until eval "$1" >/dev/null 2>&1; do
        [ "$SECONDS" -lt "$poll_end" ] || return 1
        sleep 0.05
    done
}

# Waits until command $1 (run with eval) succeeds; $2 names the condition
# for the failure message.
wait_until() {
    poll_until "$1" && return 0
    fail "timed out waiting until $2"
    return 1
}

send() {
    tmux -L "$SOCKET" send-keys -t "$SESSION" "$@"
}

# Waits until the screen holds the text $1 (fixed string).
wait_for() {
    local wanted="$1"
    poll_until 'screen | grep -qF -- "$wanted"' && return 0
    fail "timed out waiting for: $1"
    screen | sed 's/^/    | /'
    return 1
}

# Waits for the launcher to end; checks its exit status is 0.
wait_exit() {
    if poll_until '[ -s "$TREE/status" ]'; then
        check "exit status" "0" "$(cat "$TREE/status")"
    else
        fail "treld-start did not end"
    fi
}

# The bytes written to the terminal, in order, as hex, from the listing $1
# of strace -e trace=write -y -xx -s 65536 (the files' writes left out).
terminal_writes() {
    python3 - "$1" <<'PY'
import re, sys
def unescape(text):
    return bytes.fromhex(text.replace("\\x", ""))
out = b""
for line in open(sys.argv[1]):
    m = re.match(r'write\(\d+<([^>]*)>, "((?:[^"\\]|\\.)*)"', line)
    if m and unescape(m.group(1)).startswith((b"/dev/pts/", b"/dev/tty")):
        out += unescape(m.group(2))
print(out.hex())
PY
}

# Row $1 (0 to 24) of the screen, trailing blanks removed.
row() {
    screen | sed -n "$(( $1 + 1 ))p" | sed 's/ *$//'
}

check() {
    if [ "$2" == "$3" ]; then
        echo "ok: $1"
    else
        fail "$1: expected [$2], got [$3]"
    fi
}

fail() {
    echo "FAIL: $*"
    FAILURES=$((FAILURES + 1))
}

finish() {
    if [ "$FAILURES" -ne 0 ]; then
        echo "--- screen at the end ---"; screen || true
        exit 1
    fi
    echo "all checks passed"
}
