#!/usr/bin/env python3
"""Runs a command on a fresh 80 x 25 pseudo-terminal (its controlling
terminal), waits until the screen output holds a text, sends keys one at a
time with a pause between them, and waits for the command to end.

Usage: pty_run.py [--cwd DIR] [--wait TEXT] [--key BYTES]... -- COMMAND...
A key is given as a Python bytes literal body, for example '\\x1b' or 'e'.
Exits with the command's exit status; its output goes to nothing.
"""

import argparse
import fcntl
import os
import select
import struct
import sys
import termios
import time


def read_for(fd, seconds, seen):
    end = time.monotonic() + seconds
    while True:
        left = end - time.monotonic()
        if left <= 0:
            return seen
        ready, _, _ = select.select([fd], [], [], left)
        if not ready:
            return seen
        try:
            chunk = os.read(fd, 65536)
        except OSError:
            return seen
        if not chunk:
            return seen
        seen += chunk


def spawn(argv, cwd, env=None, rows=25, columns=80):
    """Starts argv in cwd on a fresh pseudo-terminal of rows x columns, sized
    before the child starts, as its controlling terminal. Returns the pid
    and the master side."""
    master, slave = os.openpty()
    fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", rows, columns, 0, 0))
    pid = os.fork()
    if pid == 0:
        os.close(master)
        os.setsid()
        fcntl.ioctl(slave, termios.TIOCSCTTY, 0)
        for target in (0, 1, 2):
            os.dup2(slave, target)
        os.chdir(cwd)
        if env is None:
            os.execvp(argv[0], argv)
        os.execve(argv[0], argv, env)
    os.close(slave)
    return pid, master


FORM_HINT = b"Press <ESC> to EXIT"


def seconds_to_form(binary, cwd, env, limit=5):
    """Runs treld-start `binary` on a fresh pseudo-terminal until the form
    shows its hint, and ends it with ESC. Returns the seconds from its start
    to the hint; gives up when no output comes for `limit` seconds."""
    start = time.monotonic()
    pid, fd = spawn([binary], cwd, env)
    seen = b""
    while FORM_HINT not in seen:
        ready, _, _ = select.select([fd], [], [], limit)
        if not ready:
            raise SystemExit("%s: no form within %d s" % (binary, limit))
        # The hint may come cut across two reads; only the end can hold it.
        seen = (seen + os.read(fd, 65536))[-4096:]
    elapsed = time.monotonic() - start
    os.write(fd, b"\x1b")
    os.waitpid(pid, 0)
    os.close(fd)
    return elapsed


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cwd", default=".")
    parser.add_argument("--wait", default="")
    parser.add_argument("--key", action="append", default=[])
    parser.add_argument("--timeout", type=float, default=120.0)
    parser.add_argument("command", nargs="+")
    args = parser.parse_args()
    pid, master = spawn(args.command, args.cwd)
    seen = b""
    deadline = time.monotonic() + args.timeout
    while args.wait.encode() not in seen and time.monotonic() < deadline:
        seen = read_for(master, 0.2, seen)
    for key in args.key:
        os.write(master, key.encode().decode("unicode_escape").encode("latin-1"))
        seen = read_for(master, 0.3, seen)
    while True:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            break
        if time.monotonic() > deadline:
            os.kill(pid, 9)
        read_for(master, 0.1, b"")
    os.close(master)
    return os.waitstatus_to_exitcode(status)


if __name__ == "__main__":
    sys.exit(main())
