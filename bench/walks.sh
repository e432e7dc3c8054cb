#!/usr/bin/env bash
# Where names lead, counted with strace (the launcher alone, its logo
# child left out): the walks from the root and the directory scans of each
# look-up in a run whose form is confirmed, which rewrites the design
# directory's file and makes the working directory's from the template;
# and the system calls of the start-up's ESC run with the package where it
# is and 10 directories deeper below the root.
# Usage: bench/walks.sh BUILD_DIR
source "$(dirname "$0")/lib.sh" "$@"

# The ESC run's system calls with the whole tree under `$1` more
# directories (`$TREE/x/x/...`).
calls_at_depth() {
    local saved="$TREE" depth="$1" i
    for ((i = 0; i < depth; i++)); do TREE="$TREE/x"; done
    mkdir -p "$TREE"
    make_tree
    WAIT_FOR=EXIT KEYS='\x1b' syscalls "$BINARY"
    TREE="$saved"
}
shallow=$(calls_at_depth 0)
deep=$(calls_at_depth 10)
echo "system calls of the ESC run: $shallow; with the package 10 directories deeper: $deep" \
     "($((deep - shallow)) more)"

# An ESC run, whose walks are the start-up's, and a confirmed run: Enter
# through the drive and the directory, a new name; the difference is the
# rewrites'.
TRELD_TRACE="$TREE/trace-esc" WAIT_FOR=EXIT KEYS='\x1b' \
    run_on_pty strace -o "$TREE/esc" -y "$BINARY" >/dev/null || true
TRELD_TRACE="$TREE/trace" WAIT_FOR='Press <ESC>' KEYS='\r \r NEW\r' \
    run_on_pty strace -o "$TREE/confirmed" -y "$BINARY" >/dev/null || true
python3 - "$TREE" <<'PYTHON'
import re
import sys

tree = sys.argv[1]
# A walk from the root begins with one openat2 of the directories that
# refuses every link, or with the open of "/" from which the walk goes one
# component at a time. Right after an openat2 that met a link or another
# spelling come an openat2 of fewer directories, or the open of "/": the
# same walk.
walk_start = re.compile(r"^(openat2\(AT_FDCWD[^,]*, \"/|openat\(AT_FDCWD[^,]*, \"/\", )")
directories = re.compile(r"<([^>]*)>")


def walks(listing):
    """Per walk: its first call and the directories that the calls up to
    the next walk name."""
    found = []
    before = ""
    for line in open(listing).read().splitlines():
        if walk_start.match(line):
            if not (before.startswith("openat2") and " = -1 " in before):
                found.append({"first": line, "named": set()})
            if line.startswith("openat2") and " = -1 " not in line:
                found[-1]["named"].add(line.split('"')[1])
        elif found:
            found[-1]["named"].update(directories.findall(re.sub(r"AT_FDCWD<[^>]*>", "", line)))
        before = line
    return found


def most_scans(trace):
    """The most scans of one directory for one name among the look-ups of
    one service: the trace's scan lines stand right before their service's
    line."""
    scans, most = {}, 0
    for line in open(trace).read().splitlines():
        words = line.split(" ", 3)
        if words[2] == "scan":
            key = words[3].rsplit(": ", 1)[0]
            scans[key] = scans.get(key, 0) + 1
            most = max(most, scans[key])
        else:
            scans = {}
    return most


esc, confirmed = walks(tree + "/esc"), walks(tree + "/confirmed")
print("walks from the root: ESC run %d, confirmed run %d" % (len(esc), len(confirmed)))
for name, directory in (("design directory's file (rewritten)", tree + "/d/DESIGNS"),
                        ("working directory's file (made from the template)", tree + "/c/WORK")):
    count = lambda found: sum(1 for walk in found if directory in walk["named"])
    print("walks to the %s: %d in the rewrite (%d in the confirmed run less %d in the ESC run)"
          % (name, count(confirmed) - count(esc), count(confirmed), count(esc)))
print("most scans of one directory for one name in one service: %d"
      % max(most_scans(tree + "/trace-esc"), most_scans(tree + "/trace")))
PYTHON
