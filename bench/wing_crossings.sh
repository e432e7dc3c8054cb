#!/usr/bin/env bash
# The calls between the two wings of platform/, the host wing (platform/host/
# and platform/host.h) and the terminal wing (platform/terminal/ and
# platform/terminal.h), for running a program.
#
# At run time: the start-up's ESC run under `strace -ff -k`, once with a
# logo that ends at once and once with the example's logo drawing its
# picture, and a run whose logo cannot be started. Every system call of the launcher, and of its logo child up to
# and including the child's exec, is taken with its stack; each frame in the
# launcher's binary is put in its wing by the source file that addr2line
# gives for it, inlined frames included (a frame of the C or C++ library, of
# libvterm, or of any other folder of the program belongs to neither wing).
# Among the frames of a stack that belong to a wing, outermost first, a
# crossing is a host frame followed by a terminal frame (host calling
# terminal), named by the two functions and the outermost host frame (the
# service it is made for); a host frame anywhere inside a terminal frame is a
# call up. A stack holds only the frames of calls under way at a system
# call: a call that makes none is not seen, and a tail call leaves no frame
# of its caller, so its callee stands as called from one frame further out.
#
# From the objects, what the runs do not reach (a signal that comes while a
# program runs, a terminal that cannot be opened, calls that make no system
# call or are tail calls): the terminal wing's functions that
# process.cpp calls, the host-wing functions defined elsewhere whose address
# it takes (a callback it could hand over), and every host-wing function
# that an object of the terminal wing calls, on any path.
#
# Exits non-zero when a run left no stack that reached the terminal wing's
# run, or when a call up is seen in a stack or in the objects.
# Usage: bench/wing_crossings.sh BUILD_DIR   (a build with the tests, for LOGO.EXE;
# it needs strace built with -k, python3 and binutils)
source "$(dirname "$0")/lib.sh" "$@"
TOP="$(dirname "$BENCH_DIR")"

# The terminal wing's one entry for running a program (platform/terminal/control.h).
RUN_ENTRY=child_program_run

# Counts the crossings of the runs whose strace -ff listings begin with the
# prefixes given (each with a label: label=prefix).
count_crossings() {
    python3 - "$BINARY" "$TOP" "$RUN_ENTRY" "$@" <<'PYTHON'
import glob
import os
import re
import subprocess
import sys

binary, top, run_entry, runs = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4:]
frame_line = re.compile(r"^ > (?P<module>[^(]*)\(.*\) \[0x(?P<address>[0-9a-f]+)\]$")
exec_line = re.compile(r'^execve\("(?P<path>[^"]*)",.* = 0$')
HOST, TERMINAL = "host", "terminal"


def wing_of(path):
    """The wing of a source file, as addr2line names it."""
    if path.startswith(top + "/"):
        path = path[len(top) + 1:]
    while path.startswith("./"):
        path = path[2:]
    if path.startswith("platform/host/") or path == "platform/host.h":
        return HOST
    if path.startswith("platform/terminal/") or path == "platform/terminal.h":
        return TERMINAL
    return None


def launcher_stacks(prefix):
    """The stacks (frames innermost first, as (module, address)) of every
    system call that a process of the run made in the launcher's image: the
    launcher's own, and a child's up to and including its exec of
    another program; and how many of them are a child's (a process whose
    listing does not begin with its exec of the launcher)."""
    stacks, child = [], 0
    for listing in sorted(glob.glob(prefix + ".*")):
        before = len(stacks)
        stack, leaving = None, False
        for line in open(listing, errors="replace").read().splitlines():
            match = frame_line.match(line)
            if match:
                if stack is not None:
                    stack.append((match["module"], int(match["address"], 16)))
                continue
            if stack:
                stacks.append(stack)
            stack = None
            if leaving:
                break
            if line.startswith(("---", "+++")):
                continue
            stack = []
            execed = exec_line.match(line)
            leaving = execed is not None and os.path.realpath(execed["path"]) != binary
        else:
            if stack:
                stacks.append(stack)
        if not open(listing).readline().startswith("execve("):
            child += len(stacks) - before
    return stacks, child


def frames_of(addresses):
    """For each address in the binary: its frames, innermost inlined first,
    as (function, wing). A return address is looked up one byte back, in
    the call that it returns from."""
    ordered = sorted(addresses)
    out = subprocess.run(["addr2line", "-a", "-f", "-i", "-C", "-e", binary]
                         + ["0x%x" % (address - 1) for address in ordered],
                         capture_output=True, text=True, check=True).stdout.splitlines()
    frames, current = {}, None
    i = 0
    while i < len(out):
        if out[i].startswith("0x"):
            current = int(out[i], 16) + 1
            frames[current] = []
            i += 1
            continue
        function, place = out[i], out[i + 1].split(":")[0]
        frames[current].append((function, wing_of(place)))
        i += 2
    return frames


def short(function):
    """A function's name without its parameter list."""
    depth = 0
    for i in range(len(function) - 1, -1, -1):
        depth += {")": 1, "(": -1}.get(function[i], 0)
        if depth == 0 and function[i] == "(":
            return function[:i]
    return function


failed = False
for run in runs:
    label, prefix = run.split("=", 1)
    stacks, child = launcher_stacks(prefix)
    frames = frames_of({a for stack in stacks for module, a in stack if module == binary})
    crossings = {}  # (caller, callee) -> [stacks in which it stands, services under which]
    ups = {}  # (caller, callee) -> stacks in which a terminal frame calls a host frame
    up, most, below_run = 0, 0, 0
    for stack in stacks:
        winged = []  # (function, wing), outermost first
        for module, address in reversed(stack):
            if module == binary:
                winged += [(short(f), w) for f, w in reversed(frames[address]) if w is not None]
        changes, seen, runs_here = 0, set(), False
        for (caller, caller_wing), (callee, callee_wing) in zip(winged, winged[1:]):
            if caller_wing != callee_wing:
                changes += 1
            if caller_wing == HOST and callee_wing == TERMINAL:
                seen.add((caller, callee))
                runs_here |= callee == run_entry
            if caller_wing == TERMINAL and callee_wing == HOST:
                ups[(caller, callee)] = ups.get((caller, callee), 0) + 1
        for crossing in seen:
            entry = crossings.setdefault(crossing, [0, set()])
            entry[0] += 1
            entry[1].add(winged[0][0])
        wings = [wing for function, wing in winged]
        up += TERMINAL in wings and HOST in wings[wings.index(TERMINAL):]
        most = max(most, changes)
        below_run += runs_here
    print("%s: %d system calls of the launcher with their stacks (%d of its child before"
          " the exec); %d below the crossing into %s, running the program"
          % (label, len(stacks), child, below_run, run_entry))
    print("    host wing to terminal wing, distinct crossings: %d" % len(crossings))
    for (caller, callee), (count, services) in sorted(crossings.items(),
                                                      key=lambda item: -item[1][0]):
        print("        %s -> %s: %d stacks, under %s"
              % (caller, callee, count, ", ".join(sorted(services))))
    print("    stacks with a call up (a host frame inside a terminal frame): %d" % up)
    for (caller, callee), count in sorted(ups.items()):
        print("        %s -> %s: %d stacks" % (caller, callee, count))
    print("    most crossings in one stack: %d" % most)
    if not stacks:
        print("%s: no stack taken (strace must be built with -k)" % label, file=sys.stderr)
        failed = True
    elif below_run == 0:
        print("%s: no stack reached %s: the run was not seen" % (label, run_entry), file=sys.stderr)
        failed = True
    if up != 0:
        print("%s: the terminal wing calls up into the host wing" % label, file=sys.stderr)
        failed = True
sys.exit(1 if failed else 0)
PYTHON
}

export LOGO_HOLD_MS=0
make_tree
WAIT_FOR=EXIT KEYS='\x1b' run_on_pty strace -ff -k -o "$TREE/at-once" "$BINARY" >/dev/null || true
cp "$BUILD/LOGO.EXE" "$TREE/c/TRELD/LOGO.EXE"
WAIT_FOR=EXIT KEYS='\x1b' run_on_pty strace -ff -k -o "$TREE/drawing" "$BINARY" >/dev/null || true
# A logo that cannot be started ends the launcher before its form.
chmod a-x "$TREE/c/TRELD/LOGO.EXE"
run_on_pty strace -ff -k -o "$TREE/not-started" "$BINARY" >/dev/null || true
status=0
count_crossings "ESC run, a logo that ends at once=$TREE/at-once" \
                "ESC run, the example's logo drawing its picture=$TREE/drawing" \
                "a logo that cannot be started (no execute permission)=$TREE/not-started" || status=1

# The library's objects as its archive is made of them (an object of a file
# since moved may still lie in the build directory).
members="$(tr ' ' '\n' < "$BUILD/CMakeFiles/treld_core.dir/link.txt" | grep '\.o$' | sed "s#^#$BUILD/#")"
objects_of() { echo "$members" | grep "/treld_core.dir/platform/$1/[^/]*\.o$"; }

# The symbols defined by the objects of folder $1 of platform/, or
# referenced by object $1.
defined() { nm --defined-only $(objects_of "$1") | awk '$2 ~ /[TtWw]/ { print $3 }' | sort -u; }
referenced() { nm --undefined-only "$1" | awk '{ print $2 }' | sort -u; }

terminal="$(defined terminal)"
host="$(defined host)"
process="$(objects_of host | grep '/process\.cpp\.o$')"
down="$(comm -12 <(referenced "$process") <(echo "$terminal"))"
# A host function defined outside process.cpp whose address process.cpp
# takes rather than calling it: a callback it may hand over.
handed="$(objdump -dr "$process" | awk '$2 ~ /^R_X86_64_(32S?|PC32|(REX_)?GOTPCRELX?)$/ { print $3 }' |
    sed -E 's/[-+]0x[0-9a-f]+$//' | sort -u |
    comm -12 - <(comm -23 <(echo "$host") <(nm --defined-only "$process" | awk '{ print $3 }' | sort -u)))"
up="$(for o in $(objects_of terminal); do referenced "$o"; done | sort -u | comm -12 - <(echo "$host"))"
count() { [ -z "$1" ] && echo 0 || echo "$1" | wc -l; }
echo "from the objects:"
echo "    host wing to terminal wing, calls from process.cpp: $(count "$down") ($(echo $down))"
echo "    host functions whose address process.cpp takes: $(count "$handed") ($(echo $handed))"
echo "    terminal wing to host wing, functions called: $(count "$up") ($(echo $up))"
if [ -n "$handed$up" ]; then
    echo "the objects hand a callback to the terminal wing or call up into the host wing" >&2
    status=1
fi
exit "$status"
