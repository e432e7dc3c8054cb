#!/usr/bin/env python3
"""Bytes that treld-start sends to an 80 x 25 terminal, key by key, against
the least a correct writer needs for the same change of screen.

Usage: terminal_bytes.py TRELD_START [--trace]

The binary runs in a pseudo-terminal with a scripted session. After each key
the script waits until the output settles, feeds it to a small VT parser
that knows exactly the VT100 sequences the writer may send (anything else is
an error), and compares the bytes with the least for that step: the glyph
bytes of the changed cells plus, for each run of changed cells and for the
final cursor position, the shortest cursor move (CUP, CR, LF, BS, CUU, CUD,
CUF, CUB, or writing again the unchanged one-byte glyphs in between, where
a writer can know them) from where the cursor stands. At start-up the
terminal's content is unknown, so the least also holds one erase of the
display (ESC [ 2 J). It also counts the launcher's write calls per step
(from /proc/PID/io): the terminal is written once per step.

Then, where the build holds the example's LOGO.EXE, the same start-up with
that logo drawing its picture and ending at once (LOGO_HOLD_MS=0): the bytes
the launcher sends for the logo's picture (its start-up less that of the
session above, whose logo draws nothing) against the bytes the logo itself
writes on a terminal of its own.

Exit status 1 when a target is missed: the whole session above 1.02 times
the least, a step above the least + 4 bytes, a typed character costing more
than two cursor moves, more than one write in a step (two at start-up,
which holds the step before the logo program and the one before the first
key), or the logo's picture costing more bytes than the logo wrote.
"""

import os
import select
import signal
import sys
import tempfile
import time

from pty_run import spawn

ROWS, COLUMNS = 25, 80
SETTLE_SECONDS = 0.3
CSI_FINALS = "HfABCDJKrm"


class ParseError(Exception):
    pass


class Terminal:
    """An 80 x 25 screen with the xterm behaviour the writer relies on."""

    def __init__(self):
        self.cells = [[" "] * COLUMNS for _ in range(ROWS)]
        self.row = 0
        self.column = 0
        self.pending_wrap = False
        self.top, self.bottom = 0, ROWS - 1
        self.pending = b""
        self.moves = 0  # cursor-moving sequences and controls seen
        self.written = set()  # cells a glyph was written to

    def snapshot(self):
        return [list(r) for r in self.cells], (self.row, self.column)

    def feed(self, data):
        data = self.pending + data
        i = 0
        while i < len(data):
            b = data[i]
            if b == 0x1B:
                end = self._sequence_end(data, i)
                if end is None:
                    break  # incomplete; keep for the next feed
                self._csi(data[i + 2:end - 1].decode("ascii"), chr(data[end - 1]))
                i = end
            elif b < 0x20 or b == 0x7F:
                self._control(b)
                i += 1
            else:
                length = 1 if b < 0x80 else 2 if b < 0xE0 else 3 if b < 0xF0 else 4
                if i + length > len(data):
                    break
                self._glyph(data[i:i + length].decode("utf-8"))
                i += length
        self.pending = data[i:]

    @staticmethod
    def _sequence_end(data, i):
        if i + 1 >= len(data):
            return None
        if data[i + 1] != ord("["):
            raise ParseError("ESC not followed by [: %r" % data[i:i + 4])
        j = i + 2
        while j < len(data) and (0x30 <= data[j] <= 0x3F):
            j += 1
        if j >= len(data):
            return None
        if chr(data[j]) not in CSI_FINALS:
            raise ParseError("unexpected sequence %r" % data[i:j + 1])
        return j + 1

    def _params(self, text, count, default):
        if text.startswith("?"):
            raise ParseError("private mode sequence " + text)
        parts = text.split(";") if text else []
        values = [int(p) if p else default for p in parts]
        return values + [default] * (count - len(values))

    def take_written(self):
        written, self.written = self.written, set()
        return written

    def _csi(self, text, final):
        self.pending_wrap = False
        self.moves += final not in "JK"
        if final in "Hf":
            r, c = self._params(text, 2, 1)
            self.row, self.column = min(r, ROWS) - 1, min(c, COLUMNS) - 1
        elif final == "A":
            (n,) = self._params(text, 1, 1)
            self.row = max(self.row - n, self.top if self.row >= self.top else 0)
        elif final == "B":
            (n,) = self._params(text, 1, 1)
            self.row = min(self.row + n, self.bottom if self.row <= self.bottom else ROWS - 1)
        elif final == "C":
            (n,) = self._params(text, 1, 1)
            self.column = min(self.column + n, COLUMNS - 1)
        elif final == "D":
            (n,) = self._params(text, 1, 1)
            self.column = max(self.column - n, 0)
        elif final == "J":
            (n,) = self._params(text, 1, 0)
            if n != 2:
                raise ParseError("ED %d" % n)
            self.cells = [[" "] * COLUMNS for _ in range(ROWS)]
        elif final == "K":
            (n,) = self._params(text, 1, 0)
            first, last = {0: (self.column, COLUMNS), 1: (0, self.column + 1), 2: (0, COLUMNS)}[n]
            for c in range(first, last):
                self.cells[self.row][c] = " "
        elif final == "m":
            pass  # renditions: the cells' glyphs are what is compared
        elif final == "r":
            t, b = self._params(text, 2, 0)
            self.top = (t or 1) - 1
            self.bottom = (b or ROWS) - 1
            self.row, self.column = 0, 0

    def _line_feed(self):
        if self.row == self.bottom:
            del self.cells[self.top]
            self.cells.insert(self.bottom, [" "] * COLUMNS)
        elif self.row < ROWS - 1:
            self.row += 1

    def _control(self, b):
        if b == 0x07:
            return
        self.moves += 1
        self.pending_wrap = False
        if b == 0x0D:
            self.column = 0
        elif b == 0x0A:
            self._line_feed()
        elif b == 0x08:
            self.column = max(self.column - 1, 0)
        else:
            raise ParseError("raw control byte 0x%02x" % b)

    def _glyph(self, text):
        if self.pending_wrap:
            self.column = 0
            self._line_feed()
            self.pending_wrap = False
        self.cells[self.row][self.column] = text
        self.written.add((self.row, self.column))
        if self.column == COLUMNS - 1:
            self.pending_wrap = True
        else:
            self.column += 1


# ---- The least a correct writer needs ----

def csi_length(n, final_length=1):
    """ESC [ n final, n left out when it is 1."""
    return 2 + (0 if n == 1 else len(str(n))) + final_length


def cup_length(row, column):
    if row == 0 and column == 0:
        return 3                                  # ESC [ H
    if column == 0:
        return 3 + len(str(row + 1))              # ESC [ r H
    return 4 + len(str(row + 1)) + len(str(column + 1))


def horizontal_cost(row, start, to, glyphs):
    if start == to:
        return 0
    options = []
    if to == 0:
        options.append(1)                         # CR
    if to < start:
        options += [start - to, csi_length(start - to)]    # BS..., CUB
        if to > 0:
            options.append(1 + csi_length(to))             # CR, CUF
            rewrite = rewrite_cost(row, 0, to, glyphs)
            if rewrite is not None:
                options.append(1 + rewrite)                # CR, glyphs again
    else:
        options.append(csi_length(to - start))             # CUF
        rewrite = rewrite_cost(row, start, to, glyphs)
        if rewrite is not None:
            options.append(rewrite)
    return min(options)


def rewrite_cost(row, start, to, glyphs):
    """Writing again the glyphs already shown between two columns, when each
    of them is a one-byte glyph that a writer can know (None: it cannot)."""
    cells = glyphs[row][start:to]
    if all(g is not None and len(g.encode()) == 1 for g in cells):
        return len(cells)
    return None


def vertical_cost(start, to):
    if start == to:
        return 0
    if to < start:
        return csi_length(start - to)             # CUU
    return min(to - start, csi_length(to - start))  # LF..., CUD


def move_cost(cursor, target, glyphs):
    """Shortest move from `cursor` (None: unknown) to `target`; `glyphs` is
    the screen as the terminal shows it when the move is made."""
    if cursor == target:
        return 0
    best = cup_length(*target)
    if cursor is not None:
        (r, c), (tr, tc) = cursor, target
        best = min(best, vertical_cost(r, tr) + horizontal_cost(tr, c, tc, glyphs))
    return best


def least_bytes(before, after, cursor_before, cursor_after, unknown_before, unknown, needed):
    """The least bytes for a correct writer to take the terminal from
    `before` to `after`, row by row, run by run. The cells in `unknown` show
    what no writer can know (the logo child drew there), so none of them can
    be written again to move over it; those in `needed`, unknown cells that
    the step writes, count as changed."""
    total = 0
    changed = [[before[r][c] != after[r][c] or (r, c) in needed for c in range(COLUMNS)]
               for r in range(ROWS)]
    shown = [list(r) for r in before]
    for row, column in unknown:
        shown[row][column] = None
    cursor = cursor_before
    if unknown_before:
        total += 4                                # ESC [ 2 J
        shown = [[" "] * COLUMNS for _ in range(ROWS)]
        changed = [[after[r][c] != " " for c in range(COLUMNS)] for r in range(ROWS)]
        cursor = None
    for row in range(ROWS):
        column = 0
        while column < COLUMNS:
            if not changed[row][column]:
                column += 1
                continue
            end = column
            while end < COLUMNS and changed[row][end]:
                end += 1
            total += move_cost(cursor, (row, column), shown)
            for c in range(column, end):
                total += len(after[row][c].encode())
                shown[row][c] = after[row][c]
            # After the last column the wrap is pending: terminals differ.
            cursor = (row, end) if end < COLUMNS else None
            column = end
    total += move_cost(cursor, cursor_after, shown)
    return total


# ---- The session ----

KEYS = {"Enter": b"\r", "Up": b"\x1b[A", "Down": b"\x1b[B", "Backspace": b"\x7f", "ESC": b"\x1b"}


def make_tree(root):
    os.makedirs(os.path.join(root, "c", "TRELD"))
    os.makedirs(os.path.join(root, "c", "WORK"))
    os.makedirs(os.path.join(root, "d", "DESIGNS"))
    with open(os.path.join(root, "c", "TRELD", "TRELD1.EXE"), "w"):
        pass
    logo = os.path.join(root, "c", "TRELD", "LOGO.EXE")
    with open(logo, "w") as f:
        f.write("#!/bin/sh\nexit 0\n")
    os.chmod(logo, 0o755)
    with open(os.path.join(root, "c", "TRELD", "TRELD.DEF"), "wb") as f:
        f.write(b"@USER PATH NAME\r\nD:\\DESIGNS\\\r\n@USER DESIGN NAME\r\nDEMO\r\n")
    with open(os.path.join(root, "d", "DESIGNS", "treld.def"), "wb") as f:
        f.write(b"@USER DESIGN NAME\r\nBOARD\r\n")


def read_until_quiet(fd, seconds):
    data = b""
    while True:
        ready, _, _ = select.select([fd], [], [], seconds)
        if not ready:
            return data
        try:
            chunk = os.read(fd, 65536)
        except OSError:
            return data
        if not chunk:
            return data
        data += chunk


def start(binary, root, extra=None):
    """The binary on a fresh pseudo-terminal of 80 x 25, sized before the
    child starts, as its controlling terminal."""
    env = dict(extra or {})
    env.update({
        "PATH": "/usr/bin:/bin",
        "TERM": "xterm",
        "LC_ALL": "C.UTF-8",
        "DOS_DRIVE_C": os.path.join(root, "c"),
        "DOS_DRIVE_D": os.path.join(root, "d"),
        "DOS_DRIVE_E": os.path.join(root, "no-such-disk"),
        "DOS_PATH": "C:\\TRELD",
    })
    return spawn([binary], os.path.join(root, "c", "WORK"), env, ROWS, COLUMNS)


# (label, bytes sent, is one typed character)
SESSION = [
    ("type e into the drive field", b"e", True),
    ("Enter: to the directory field", KEYS["Enter"], False),
    ("Up: back to the drive field", KEYS["Up"], False),
    ("Down: to the directory field", KEYS["Down"], False),
    ("type X (first character blanks the field)", b"X", True),
    ("type Y", b"Y", True),
    ("type Z", b"Z", True),
    ("Backspace", KEYS["Backspace"], False),
    ("Enter: to the name field", KEYS["Enter"], False),
    ("type N", b"N", True),
    ("type A", b"A", True),
    ("type M", b"M", True),
    ("type E", b"E", True),
    ("Down: stays in the name field", KEYS["Down"], False),
    ("Up: to the directory field", KEYS["Up"], False),
    ("Enter: to the name field", KEYS["Enter"], False),
    ("Enter: disk error on E shown", KEYS["Enter"], False),
    ("a key: message erased, form again", b"x", False),
    ("ESC: end", KEYS["ESC"], False),
]


def write_calls(pid):
    """The write calls the process has made so far (a process that has
    ended but is not yet waited for still answers)."""
    with open("/proc/%d/io" % pid) as f:
        for line in f:
            if line.startswith("syscw:"):
                return int(line.split()[1])
    raise RuntimeError("no syscw in /proc/%d/io" % pid)


def logo_picture_bytes(binary, root, plain_start_up):
    """The bytes the launcher sends for the example logo's picture, and the
    bytes that logo writes itself; None where the build has no LOGO.EXE."""
    logo = os.path.join(os.path.dirname(binary), "LOGO.EXE")
    if not os.path.exists(logo):
        return None
    target = os.path.join(root, "c", "TRELD", "LOGO.EXE")
    os.unlink(target)
    with open(logo, "rb") as source, open(target, "wb") as copy:
        copy.write(source.read())
    os.chmod(target, 0o755)
    extra = {"LOGO_HOLD_MS": "0"}
    pid, fd = start(target, root, extra)
    own = read_until_quiet(fd, 1.0)
    os.waitpid(pid, 0)
    os.close(fd)
    pid, fd = start(binary, root, extra)
    sent = read_until_quiet(fd, 1.0)
    os.write(fd, KEYS["ESC"])
    read_until_quiet(fd, SETTLE_SECONDS)
    os.waitpid(pid, 0)
    os.close(fd)
    if b"Press <ESC> to EXIT" not in sent:
        raise RuntimeError("the form did not appear after the example logo")
    return len(sent) - plain_start_up, len(own)


def main():
    if len(sys.argv) < 2:
        print(__doc__)
        return 2
    binary = os.path.abspath(sys.argv[1])
    trace = "--trace" in sys.argv
    root = tempfile.mkdtemp(prefix="treld-bytes-")
    make_tree(root)
    pid, fd = start(binary, root)
    term = Terminal()
    steps = []
    before, cursor_before = term.snapshot()
    data = read_until_quiet(fd, 1.0)
    writes = write_calls(pid)
    moves_before = term.moves
    term.feed(data)
    after, cursor_after = term.snapshot()
    # The logo child ran after the screen was cleared: what it left is
    # unknown to any writer until the cell is written again.
    unknown = {(r, c) for r in range(ROWS) for c in range(COLUMNS)} - term.take_written()
    steps.append(("start-up to the first form", data, True, before, after, cursor_before,
                  cursor_after, term.moves - moves_before, False, set(), set(), writes))
    if "Press <ESC> to EXIT" not in "".join(after[24]):
        print("the form did not appear; row 24: %r" % "".join(after[24]))
        return 1
    for label, key, typed in SESSION:
        before, cursor_before = term.snapshot()
        os.write(fd, key)
        data = read_until_quiet(fd, SETTLE_SECONDS)
        step_writes = write_calls(pid) - writes
        writes += step_writes
        moves_before = term.moves
        term.feed(data)
        after, cursor_after = term.snapshot()
        written = term.take_written()
        needed = written & unknown
        steps.append((label, data, False, before, after, cursor_before, cursor_after,
                      term.moves - moves_before, typed, set(unknown), needed, step_writes))
        unknown -= written
    _, status = os.waitpid(pid, 0)
    os.close(fd)

    failures = []
    total_sent = total_least = 0
    print("%-44s %6s %6s %6s %6s %6s" % ("step", "bytes", "least", "ratio", "moves", "writes"))
    for index, (label, data, cleared, before, after, cb, ca, moves, typed, unknown_then,
                needed, step_writes) in enumerate(steps):
        least = least_bytes(before, after, cb, ca, cleared, unknown_then, needed)
        sent = len(data)
        total_sent += sent
        total_least += least
        ratio = sent / least if least else (1.0 if sent == 0 else float("inf"))
        print("%-44s %6d %6d %6.2f %6d %6d" % (label, sent, least, ratio, moves, step_writes))
        if trace:
            print("    %r" % data)
        if sent > least + 4:
            failures.append("%s: %d bytes, least %d" % (label, sent, least))
        if typed and moves > 2:
            failures.append("%s: %d cursor moves for one character" % (label, moves))
        if step_writes > (2 if index == 0 else 1):
            failures.append("%s: %d writes" % (label, step_writes))
    ratio = total_sent / total_least
    print("%-44s %6d %6d %6.2f %6s %6d" % ("whole session", total_sent, total_least, ratio, "",
                                          sum(step[-1] for step in steps)))
    if ratio > 1.02:
        failures.append("whole session %.3f x the least" % ratio)
    if not (os.WIFEXITED(status) and os.WEXITSTATUS(status) == 0):
        failures.append("exit status %r" % status)
    if "disk error on drive E  Press any key" not in "".join(steps[17][4][24]):
        failures.append("the disk-error message did not appear")
    picture = logo_picture_bytes(binary, root, len(steps[0][1]))
    if picture is not None:
        sent, own = picture
        print("the example logo's picture: %d bytes sent to the terminal, %d written by the logo"
              % (sent, own))
        if sent > own:
            failures.append("the logo's picture: %d bytes sent, the logo wrote %d" % (sent, own))
    for failure in failures:
        print("MISSED: " + failure)
    os.system("rm -rf '%s'" % root)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
