#!/usr/bin/env python3
"""Writes a definition file of about SIZE bytes of one kind of content, for
the rewrite benchmarks. Every kind but `one-line` ends with the system's own
two entries, as a file that the launcher wrote before would.

Usage: make_def.py KIND SIZE PATH
Kinds:
  settings   ordinary entries: "@SETTING 000001", then a value line (CR LF)
  lf         the same with line feeds alone
  user-keys  every entry a key line beginning "@USER " that is none of ours:
             "@USER OTHER 000001", then a value line (CR LF)
  tiny       7-byte entries: "@S", then "v" (CR LF)
  kib-lines  lines of 1 KiB (CR LF included) of ordinary text
  one-line   a single line of SIZE bytes, with no line end
"""

import sys

OURS = b"@USER PATH NAME\r\nD:\\DESIGNS\\\r\n@USER DESIGN NAME\r\nBOARD\r\n"
VALUE = b"value of an ordinary entry, carried through"


def entries(kind, size):
    """The repeated part, as a list of byte strings joined by the caller."""
    if kind == "settings":
        return lambda i: b"@SETTING %06d\r\n%s\r\n" % (i % 1000000, VALUE)
    if kind == "lf":
        return lambda i: b"@SETTING %06d\n%s\n" % (i % 1000000, VALUE)
    if kind == "user-keys":
        return lambda i: b"@USER OTHER %06d\r\n%s\r\n" % (i % 1000000, VALUE)
    if kind == "tiny":
        return lambda i: b"@S\r\nv\r\n"
    if kind == "kib-lines":
        text = (b"%s; " % VALUE) * 30
        return lambda i: b"%06d " % (i % 1000000) + text[:1024 - 9] + b"\r\n"
    raise SystemExit("unknown kind: " + kind)


def main():
    kind, size, path = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    if kind == "one-line":
        pattern = b"carried text without a line end; "
        data = (pattern * (size // len(pattern) + 1))[:size]
    else:
        make = entries(kind, size)
        parts, length, i = [], 0, 0
        while length + len(OURS) < size:
            part = make(i)
            parts.append(part)
            length += len(part)
            i += 1
        data = b"".join(parts) + OURS
    with open(path, "wb") as out:
        out.write(data)


main()
