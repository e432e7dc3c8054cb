#!/usr/bin/env python3
"""Every state a crash can leave of a confirmed run of treld-start.

The real binary runs on a pseudo-terminal under strace, confirms the form,
and rewrites the definition files of the design directory and of the
working directory. The calls that change files are recorded; then every
prefix of them is replayed onto a copy of the starting tree (read into
memory before the run), in every way the persistence model below lets a
crash keep them, and each state is checked.

Persistence model: the weakest that POSIX file systems give.

  1. Data. The bytes and size of a file are durable as of its last fsync or
     fdatasync. Written since, each 4 KiB page may hold its synced bytes or
     its newest ones, independently of the other pages, and the size may be
     the synced one or the newest (a page past the synced end that is not
     kept reads as zeros). With more than MAX_PAGES pages in doubt, the
     states tried are: none kept, all kept, each page alone kept, each page
     alone lost.
  2. What a file carries besides its bytes (its mode, its extended
     attributes and access ACL) is durable as of its last fsync; each
     change since may be lost or kept, independently, applied in order.
  3. Names. A creation, link, unlink or rename in a directory is durable
     once that directory has been synced after it. Those not yet made
     durable may each be lost or kept, and the kept ones may reach the disk
     in any order among themselves. A name always leads to the whole
     inode it was given: a rename that is kept moves the file that the
     call moved, even when the creation of its old name was lost. An fsync
     of a file makes no name durable.
  4. Nothing else is assumed: no file system's own ordering (ext4's
     data=ordered, the rename that ext4 and xfs sync for replaced files).

Each state is checked: each definition file holds its old bytes (or is
absent, when the run made it), or the whole new bytes that the run left,
and then with the old file's mode or narrower (a file the run made: the
mode the run gave it); no other file in those directories that holds bytes
may be readable by more users than the old file was, or carry an access
ACL the old file did not; and once the run has ended, every state holds the
new bytes. Before any state is made, the replay of the whole record must
give what the run left on disk: the files, their bytes and their modes.

Usage: crash_states.py BINARY [CASE...]
Cases: rewrite (both files rewritten), template (both made as copies of
the main program's directory's file), new (both made as new files).
Prints, for each case, the calls recorded, the prefixes, the states checked
and the bad states (the first few described); exits 1 on any bad state.
"""

import itertools
import os
import re
import shutil
import sys
import tempfile
import time

# The pseudo-terminal of the benchmarks, imported without leaving bytecode
# in the source tree.
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "bench"))
from pty_run import read_for, spawn  # noqa: E402

PAGE = 4096
# Beyond this many pages in doubt in one file, only the representative
# subsets of rule 1 are tried.
MAX_PAGES = 6
# Beyond this many names in doubt in one directory, the arrangements would
# be too many to try: the check fails rather than try fewer.
MAX_PENDING_NAMES = 6
ACL_ATTRIBUTE = "system.posix_acl_access"
FORM_READY = b"Press <ESC> to EXIT"
CONFIRM = b"D:\r\\DESIGNS\\\rNEW\r"
WAIT_SECONDS = 60
BAD_SHOWN = 5

# The calls recorded. Those that change files and that the replay does not
# model fail the check when they touch the tree.
TRACED = ("openat,open,creat,close,dup,dup2,dup3,fcntl,write,pwrite64,writev,pwritev,pwritev2,"
          "ftruncate,truncate,fallocate,copy_file_range,sendfile,fsync,fdatasync,sync,syncfs,"
          "sync_file_range,rename,renameat,renameat2,link,linkat,unlink,unlinkat,symlink,"
          "symlinkat,mkdir,mkdirat,mknod,mknodat,rmdir,fchmod,fchmodat,chmod,fsetxattr,setxattr,"
          "lsetxattr,fremovexattr,removexattr,lremovexattr")
UNMODELLED = {"writev", "pwritev", "pwritev2", "truncate", "fallocate", "copy_file_range",
              "sendfile", "sync", "syncfs", "sync_file_range", "symlink", "symlinkat", "mkdir",
              "mkdirat", "mknod", "mknodat", "rmdir", "fchmodat", "chmod", "setxattr",
              "lsetxattr", "removexattr", "lremovexattr", "link", "rename", "unlink", "creat",
              "open"}


class ReplayError(Exception):
    """A call the replay cannot take as the model has it."""


# ---- The package of each case ----

def filler(lines):
    return b"".join(b"SETTING %04d carried through every rewrite of the file\r\n" % i
                    for i in range(lines))


OURS = b"@USER PATH NAME\r\nD:\\DESIGNS\\\r\n@USER DESIGN NAME\r\nOLDNAME\r\n"
# About 10 KiB: the copy spans three pages.
DESIGN_OLD = b"X=1\r\n" + filler(180) + OURS
WORK_OLD = b"W=2\r\n" + filler(175) + OURS
TEMPLATE = b"@GRID\r\n25\r\n" + filler(170) + OURS

# name: (design file and mode, working file and mode, template, umask).
# A file of mode 640 and one of 600 under umask 022, where a copy made
# with the umask's mode would be readable by everybody; new files under
# umask 077, where every new file is the user's alone.
CASES = {
    "rewrite": ((DESIGN_OLD, 0o640), (WORK_OLD, 0o600), TEMPLATE, 0o022),
    "template": (None, None, TEMPLATE, 0o077),
    "new": (None, None, None, 0o077),
}


def make_tree(root, case):
    design, work, template, _ = CASES[case]
    for directory in ("c/TRELD", "c/WORK", "d/DESIGNS"):
        os.makedirs(os.path.join(root, directory))
    put(os.path.join(root, "c/TRELD/TRELD1.EXE"), b"", 0o644)
    put(os.path.join(root, "c/TRELD/LOGO.EXE"), b"#!/bin/sh\nexit 0\n", 0o755)
    if template is not None:
        put(os.path.join(root, "c/TRELD/treld.def"), template, 0o644)
    for relative, file in (("d/DESIGNS/treld.def", design), ("c/WORK/treld.def", work)):
        if file is not None:
            put(os.path.join(root, relative), file[0], file[1])


def put(path, data, mode):
    with open(path, "wb") as out:
        out.write(data)
    os.chmod(path, mode)


# ---- The recorded run ----

def run_recorded(binary, root, umask, trace):
    """Runs the binary in C:\\WORK under strace, confirms the form and waits
    for its end. Gives what went wrong, or None."""
    env = {"DOS_DRIVE_C": root + "/c", "DOS_DRIVE_D": root + "/d", "DOS_PATH": "C:\\TRELD",
           "LC_ALL": "C.UTF-8", "TERM": "xterm", "PATH": "/usr/bin:/bin"}
    argv = ["/usr/bin/strace", "-f", "-y", "-xx", "-qq", "-s", "1048576", "-o", trace,
            "-e", "trace=" + TRACED, binary]
    old_umask = os.umask(umask)
    try:
        pid, master = spawn(argv, root + "/c/WORK", env)
    finally:
        os.umask(old_umask)
    seen = b""
    deadline = time.monotonic() + WAIT_SECONDS
    while FORM_READY not in seen and time.monotonic() < deadline:
        seen = read_for(master, 0.2, seen)
    if FORM_READY not in seen:
        os.kill(pid, 9)
        os.waitpid(pid, 0)
        return "no form: %r" % seen[-400:]
    os.write(master, CONFIRM)
    while True:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            break
        if time.monotonic() > deadline:
            os.kill(pid, 9)
        seen = read_for(master, 0.1, seen)
    os.close(master)
    code = os.waitstatus_to_exitcode(status)
    if code != 0:
        return "exit status %d" % code
    if b"Bad path name" in seen or b"Can't create" in seen:
        return "the run failed: %r" % seen[-400:]
    return None


# ---- Reading strace's record ----

# strace pads the process id to a width of its own: "767   openat(...".
LINE = re.compile(r"^(\d+) +([a-z0-9_]+)\((.*)\) += (.*)$")
HEX = re.compile(r"\\x([0-9a-f]{2})")


def unhex(text):
    """The bytes of a string that strace -xx wrote as \\xNN escapes."""
    return bytes(int(pair, 16) for pair in HEX.findall(text))


def split_arguments(text):
    """The arguments at the top level; -xx leaves no comma inside strings
    and descriptor paths."""
    out, depth, current = [], 0, ""
    for char in text:
        if char in "[{(<":
            depth += 1
        elif char in "]})>":
            depth -= 1
        if char == "," and depth == 0:
            out.append(current.strip())
            current = ""
        else:
            current += char
    if current.strip():
        out.append(current.strip())
    return out


def descriptor(argument):
    """A descriptor argument N<path> (or AT_FDCWD<path>): the number (None
    for AT_FDCWD) and the host path it showed."""
    match = re.match(r"^(AT_FDCWD|-?\d+)(?:<(.*)>)?(?:\(deleted\))?$", argument)
    if match is None:
        raise ReplayError("not a descriptor: " + argument)
    number = None if match.group(1) == "AT_FDCWD" else int(match.group(1))
    path = unhex(match.group(2)).decode("utf-8", "surrogateescape") if match.group(2) else None
    return number, path


def calls(trace):
    """(pid, name, arguments, result) of each completed call in the record,
    a call interrupted by another process's joined with its end."""
    pending = {}
    with open(trace, encoding="latin-1") as lines:
        for line in lines:
            line = line.rstrip("\n")
            unfinished = re.match(r"^(\d+) +(.*) <unfinished \.\.\.>$", line)
            if unfinished:
                pending[unfinished.group(1)] = unfinished.group(2)
                continue
            resumed = re.match(r"^(\d+) +<\.\.\. [a-z0-9_]+ resumed>(.*)$", line)
            if resumed:
                line = resumed.group(1) + " " + pending.pop(resumed.group(1)) + resumed.group(2)
            match = LINE.match(line)
            if match:
                yield (int(match.group(1)), match.group(2), split_arguments(match.group(3)),
                       match.group(4))


# ---- The file system as the run saw it ----

class Inode:
    def __init__(self, data=b"", mode=0o600, attributes=None, original=False):
        self.data = bytes(data)
        self.mode = mode
        self.attributes = dict(attributes or {})
        self.original = original  # in the starting tree

    def copy(self):
        return Inode(self.data, self.mode, self.attributes, self.original)


class World:
    """Directories (host path -> {name: inode number}) and inodes."""

    def __init__(self):
        self.directories = {}
        self.inodes = {}

    def copy(self):
        world = World()
        world.directories = {path: dict(names) for path, names in self.directories.items()}
        world.inodes = {number: inode.copy() for number, inode in self.inodes.items()}
        return world


def read_tree(root, directories):
    """The starting tree's directories and files, inodes numbered from 1."""
    world = World()
    numbers = {}
    for relative in directories:
        path = os.path.normpath(os.path.join(root, relative))
        world.directories[path] = {}
        for name in sorted(os.listdir(path)):
            full = os.path.join(path, name)
            info = os.lstat(full)
            if not os.path.isfile(full) or os.path.islink(full):
                continue
            key = (info.st_dev, info.st_ino)
            if key not in numbers:
                numbers[key] = len(numbers) + 1
                with open(full, "rb") as source:
                    world.inodes[numbers[key]] = Inode(source.read(), info.st_mode & 0o7777,
                                                      attributes_of(full), original=True)
            world.directories[path][name] = numbers[key]
    return world


def attributes_of(path):
    attributes = {}
    for name in os.listxattr(path, follow_symlinks=False):
        attributes[name] = os.getxattr(path, name, follow_symlinks=False)
    return attributes


# ---- The operations recorded, each as it changes the world ----
#
# ("create", dir, name, inode, mode), ("link", dir, name, inode),
# ("unlink", dir, name, inode), ("rename", dir, old, new, inode),
# ("write", inode, offset, bytes), ("truncate", inode, size),
# ("chmod", inode, mode), ("setattr", inode, name, value),
# ("removeattr", inode, name), ("fsync", inode), ("fdatasync", inode),
# ("dirsync", dir).

NAME_OPERATIONS = {"create", "link", "unlink", "rename"}
DATA_OPERATIONS = {"write", "truncate"}
CARRIED_OPERATIONS = {"chmod", "setattr", "removeattr"}


def apply_name(world, operation):
    kind, directory = operation[0], world.directories[operation[1]]
    if kind == "create":
        directory[operation[2]] = operation[3]
    elif kind == "link":
        directory[operation[2]] = operation[3]
    elif kind == "unlink":
        if directory.get(operation[2]) == operation[3]:
            del directory[operation[2]]
    elif kind == "rename":
        _, _, old, new, inode = operation
        if directory.get(old) == inode:
            del directory[old]
        directory[new] = inode


def apply_data(inode, operation):
    if operation[0] == "write":
        offset, data = operation[2], operation[3]
        padded = inode.data.ljust(offset, b"\0")
        inode.data = padded[:offset] + data + padded[offset + len(data):]
    else:
        inode.data = inode.data[:operation[2]].ljust(operation[2], b"\0")


def apply_carried(inode, operation):
    if operation[0] == "chmod":
        inode.mode = operation[2]
    elif operation[0] == "setattr":
        inode.attributes[operation[2]] = operation[3]
    else:
        inode.attributes.pop(operation[2], None)


def apply(world, operation):
    kind = operation[0]
    if kind in NAME_OPERATIONS:
        apply_name(world, operation)
    elif kind in DATA_OPERATIONS:
        apply_data(world.inodes[operation[1]], operation)
    elif kind in CARRIED_OPERATIONS:
        apply_carried(world.inodes[operation[1]], operation)


class Recorder:
    """Turns the record's calls into operations on the world, following
    each process's descriptors: which inode or directory each names, and a
    file's offset."""

    def __init__(self, root, world, umask):
        self.root = root
        self.world = world
        self.umask = umask
        self.descriptors = {}  # (pid, fd) -> ["file", inode, offset] or ["directory", path]
        self.operations = []
        self.calls_in_tree = 0

    def inside(self, path):
        return path is not None and (path == self.root or path.startswith(self.root + "/"))

    def new_inode(self, mode):
        number = max(self.world.inodes, default=0) + 1
        self.world.inodes[number] = Inode(b"", mode)
        return number

    def record(self, operation):
        apply(self.world, operation)
        self.operations.append(operation)

    def place(self, dir_argument, name_argument):
        """The host path that a (directory descriptor, name) pair names."""
        _, base = descriptor(dir_argument)
        name = unhex(name_argument).decode("utf-8", "surrogateescape")
        return os.path.normpath(os.path.join(base or "/", name))

    def split(self, path):
        parent, name = os.path.split(path)
        if parent not in self.world.directories:
            raise ReplayError("a file in a directory the replay does not hold: " + path)
        return parent, name

    def touches(self, pid, arguments):
        """Whether a call names the tree: by a descriptor in it, a
        descriptor the replay follows, or an absolute name in it."""
        for argument in arguments:
            if re.match(r"^(AT_FDCWD|\d+)<", argument):
                number, path = descriptor(argument)
                if self.inside(path) or (pid, number) in self.descriptors:
                    return True
            elif argument.startswith('"') and self.inside(
                    unhex(argument).decode("utf-8", "surrogateescape")):
                return True
        return False

    def take(self, pid, name, arguments, result):
        """One call of the record: a failed one changes nothing."""
        touches = self.touches(pid, arguments)
        self.calls_in_tree += touches
        if result.startswith("-1 ") or result.startswith("?"):
            return
        if name in UNMODELLED:
            if touches:
                raise ReplayError("a call the replay does not model: %s(%s)"
                                  % (name, ", ".join(arguments)))
            return
        handler = getattr(self, "call_" + name, None)
        if handler is not None:
            handler(pid, arguments, result)

    def file(self, pid, argument, call):
        """The file entry of descriptor `argument`, or None when it lies
        outside the tree."""
        number, path = descriptor(argument)
        entry = self.descriptors.get((pid, number))
        if entry is None:
            if self.inside(path):
                raise ReplayError("%s on a descriptor the replay did not see opened: %s"
                                  % (call, argument))
            return None
        return entry

    # -- descriptors --

    def call_openat(self, pid, arguments, result):
        number, _ = descriptor(result.split(" ")[0])
        path = self.place(arguments[0], arguments[1])
        flags = arguments[2]
        self.descriptors.pop((pid, number), None)
        if not self.inside(path):
            return
        if path in self.world.directories:
            self.descriptors[(pid, number)] = ["directory", path]
            return
        parent, name = self.split(path)
        inode = self.world.directories[parent].get(name)
        if inode is None:
            if "O_CREAT" not in flags:
                raise ReplayError("opened a file the replay does not hold: " + path)
            inode = self.new_inode(int(arguments[3], 8) & ~self.umask)
            self.record(("create", parent, name, inode, self.world.inodes[inode].mode))
        elif "O_TRUNC" in flags:
            self.record(("truncate", inode, 0))
        self.descriptors[(pid, number)] = ["file", inode, 0]

    def call_close(self, pid, arguments, result):
        number, _ = descriptor(arguments[0])
        self.descriptors.pop((pid, number), None)

    def duplicate(self, pid, old, new):
        entry = self.descriptors.get((pid, old))
        self.descriptors.pop((pid, new), None)
        if entry is not None:
            # A duplicate shares the open file, and so its offset.
            self.descriptors[(pid, new)] = entry

    def call_dup(self, pid, arguments, result):
        self.duplicate(pid, descriptor(arguments[0])[0], descriptor(result.split(" ")[0])[0])

    def call_dup2(self, pid, arguments, result):
        self.duplicate(pid, descriptor(arguments[0])[0], descriptor(result.split(" ")[0])[0])

    call_dup3 = call_dup2

    def call_fcntl(self, pid, arguments, result):
        if arguments[1].startswith("F_DUPFD"):
            self.duplicate(pid, descriptor(arguments[0])[0], descriptor(result.split(" ")[0])[0])

    # -- data --

    def call_write(self, pid, arguments, result):
        entry = self.file(pid, arguments[0], "write")
        if entry is None:
            return
        written = unhex(arguments[1])[:int(result.split(" ")[0])]
        self.record(("write", entry[1], entry[2], written))
        entry[2] += len(written)

    def call_pwrite64(self, pid, arguments, result):
        entry = self.file(pid, arguments[0], "pwrite64")
        if entry is not None:
            written = unhex(arguments[1])[:int(result.split(" ")[0])]
            self.record(("write", entry[1], int(arguments[3]), written))

    def call_ftruncate(self, pid, arguments, result):
        entry = self.file(pid, arguments[0], "ftruncate")
        if entry is not None:
            self.record(("truncate", entry[1], int(arguments[1])))

    def call_fsync(self, pid, arguments, result, kind="fsync"):
        entry = self.file(pid, arguments[0], kind)
        if entry is None:
            return
        if entry[0] == "directory":
            self.record(("dirsync", entry[1]))
        else:
            self.record((kind, entry[1]))

    def call_fdatasync(self, pid, arguments, result):
        self.call_fsync(pid, arguments, result, "fdatasync")

    # -- what a file carries --

    def call_fchmod(self, pid, arguments, result):
        entry = self.file(pid, arguments[0], "fchmod")
        if entry is not None:
            self.record(("chmod", entry[1], int(arguments[1], 8)))

    def call_fsetxattr(self, pid, arguments, result):
        entry = self.file(pid, arguments[0], "fsetxattr")
        if entry is not None:
            size = int(arguments[3])
            self.record(("setattr", entry[1], unhex(arguments[1]).decode(),
                         unhex(arguments[2])[:size]))

    def call_fremovexattr(self, pid, arguments, result):
        entry = self.file(pid, arguments[0], "fremovexattr")
        if entry is not None:
            self.record(("removeattr", entry[1], unhex(arguments[1]).decode()))

    # -- names --

    def two_names(self, arguments, verb):
        """The two names of a rename or a link, each as its directory and
        its name, and the inode of the first; None when neither lies in the
        tree."""
        old = self.place(arguments[0], arguments[1])
        new = self.place(arguments[2], arguments[3])
        if not (self.inside(old) or self.inside(new)):
            return None
        old_parent, old_name = self.split(old)
        inode = self.world.directories[old_parent].get(old_name)
        if inode is None:
            raise ReplayError("%s a name the replay does not hold: %s" % (verb, old))
        return (old_parent, old_name), self.split(new), inode

    def call_renameat(self, pid, arguments, result):
        names = self.two_names(arguments, "renamed")
        if names is None:
            return
        (old_parent, old_name), (new_parent, new_name), inode = names
        if old_parent != new_parent:
            raise ReplayError("a rename between directories: %s/%s -> %s/%s"
                              % (old_parent, old_name, new_parent, new_name))
        self.record(("rename", old_parent, old_name, new_name, inode))

    call_renameat2 = call_renameat

    def call_linkat(self, pid, arguments, result):
        names = self.two_names(arguments, "linked")
        if names is None:
            return
        _, (new_parent, new_name), inode = names
        self.record(("link", new_parent, new_name, inode))

    def call_unlinkat(self, pid, arguments, result):
        path = self.place(arguments[0], arguments[1])
        if not self.inside(path):
            return
        if "AT_REMOVEDIR" in arguments[2]:
            raise ReplayError("removed a directory: " + path)
        parent, name = self.split(path)
        inode = self.world.directories[parent].get(name)
        if inode is None:
            raise ReplayError("removed a name the replay does not hold: " + path)
        self.record(("unlink", parent, name, inode))


# ---- Crash states ----

def pages_of(data):
    return (len(data) + PAGE - 1) // PAGE


def data_variants(durable, newest):
    """Rule 1: what a crash may leave of a file synced as `durable` and
    since written to `newest`."""
    if durable == newest:
        return [durable]
    count = max(pages_of(durable), pages_of(newest))
    old = durable.ljust(count * PAGE, b"\0")
    new = newest.ljust(count * PAGE, b"\0")
    doubtful = [p for p in range(count) if old[p * PAGE:(p + 1) * PAGE] != new[p * PAGE:(p + 1) * PAGE]]
    if len(doubtful) <= MAX_PAGES:
        kept_sets = [set(s) for n in range(len(doubtful) + 1)
                     for s in itertools.combinations(doubtful, n)]
    else:
        kept_sets = [set(), set(doubtful)] + [{p} for p in doubtful] + \
            [set(doubtful) - {p} for p in doubtful]
    variants = []
    for kept in kept_sets:
        pages = b"".join((new if p in kept else old)[p * PAGE:(p + 1) * PAGE] for p in range(count))
        for size in {len(durable), len(newest)}:
            variants.append(pages[:size])
    return variants


def arrangements(pending):
    """Rule 3: every subset of the operations in doubt, in every order."""
    for n in range(len(pending) + 1):
        for subset in itertools.combinations(pending, n):
            yield from itertools.permutations(subset)


def subsets(pending):
    """Rule 2: every subset of the changes in doubt, in program order."""
    for n in range(len(pending) + 1):
        yield from itertools.combinations(pending, n)


class Prefix:
    """What a prefix of the operations leaves durable and what it leaves in
    doubt."""

    def __init__(self, start, operations):
        self.world = start.copy()       # the names that are durable; inodes as of now
        durable_inodes = {n: i.copy() for n, i in start.inodes.items()}
        self.pending_names = {path: [] for path in start.directories}
        self.pending_carried = {}       # inode -> changes since its last fsync
        synced_data = {n: i.data for n, i in start.inodes.items()}
        newest = start.copy()
        last_dirsync = {}
        for index, operation in enumerate(operations):
            if operation[0] == "dirsync":
                last_dirsync[operation[1]] = index
        for index, operation in enumerate(operations):
            kind = operation[0]
            if kind == "create":
                newest.inodes[operation[3]] = Inode(b"", operation[4])
                durable_inodes[operation[3]] = Inode(b"", operation[4])
                synced_data[operation[3]] = b""
            apply(newest, operation)
            if kind in NAME_OPERATIONS:
                if index < last_dirsync.get(operation[1], -1):
                    apply_name(self.world, operation)
                else:
                    self.pending_names[operation[1]].append(operation)
            elif kind in CARRIED_OPERATIONS:
                self.pending_carried.setdefault(operation[1], []).append(operation)
            elif kind in ("fsync", "fdatasync"):
                synced_data[operation[1]] = newest.inodes[operation[1]].data
                if kind == "fsync":
                    durable_inodes[operation[1]] = newest.inodes[operation[1]].copy()
                    durable_inodes[operation[1]].data = synced_data[operation[1]]
                    self.pending_carried[operation[1]] = []
        self.durable_inodes = durable_inodes
        self.synced_data = synced_data
        self.newest = newest
        for path, pending in self.pending_names.items():
            if len(pending) > MAX_PENDING_NAMES:
                raise ReplayError("%d operations in doubt in %s" % (len(pending), path))

    def states(self):
        """Every state a crash after this prefix may leave: {directory:
        {name: (inode, bytes, mode, attributes, original)}}."""
        directories = sorted(self.pending_names)
        per_directory = [list(arrangements(self.pending_names[d])) for d in directories]
        for arrangement in itertools.product(*per_directory):
            names = self.world.copy()
            for operations in arrangement:
                for operation in operations:
                    apply_name(names, operation)
            reachable = sorted({n for d in names.directories.values() for n in d.values()})
            choices = [self.inode_variants(n) for n in reachable]
            for chosen in itertools.product(*choices):
                contents = dict(zip(reachable, chosen))
                yield {path: {name: (number,) + contents[number] for name, number in entries.items()}
                       for path, entries in names.directories.items()}

    def inode_variants(self, number):
        base = self.durable_inodes[number]
        original = self.newest.inodes[number].original
        out = []
        for data in data_variants(self.synced_data[number], self.newest.inodes[number].data):
            for changes in subsets(self.pending_carried.get(number, [])):
                inode = base.copy()
                for change in changes:
                    apply_carried(inode, change)
                out.append((data, inode.mode, tuple(sorted(inode.attributes.items())), original))
        return out


# ---- The check of each state ----

class Expectation:
    """A definition file: its directory, its old bytes, mode and attributes
    (None where the run made it) and the new bytes and mode the run left."""

    def __init__(self, directory, old, new):
        self.directory = directory
        self.old = old          # None, or (bytes, mode, attributes)
        self.new = new          # (bytes, mode)

    def bound(self):
        return self.old[1] if self.old is not None else self.new[1]

    def acl(self):
        return dict(self.old[2]).get(ACL_ATTRIBUTE) if self.old is not None else None


def check(state, expectations, ended):
    """The faults of one state, as lines."""
    faults = []
    for expect in expectations:
        entries = state[expect.directory]
        entry = entries.get("treld.def")
        where = os.path.basename(expect.directory) + "/treld.def"
        if entry is None:
            if expect.old is not None or ended:
                faults.append("%s is missing" % where)
        else:
            _, data, mode, attributes, original = entry
            if original and expect.old is not None and data == expect.old[0]:
                if ended:
                    faults.append("%s still holds its old bytes after the run" % where)
            elif data == expect.new[0]:
                pass
            else:
                faults.append("%s holds %d bytes, neither its old nor its new ones"
                              % (where, len(data)))
        for name, (_, data, mode, attributes, original) in entries.items():
            if original or not data:
                continue
            if mode & ~expect.bound():
                faults.append("%s/%s holds %d bytes with mode %03o, wider than %03o"
                              % (os.path.basename(expect.directory), name, len(data), mode,
                                 expect.bound()))
            if dict(attributes).get(ACL_ATTRIBUTE) not in (None, expect.acl()):
                faults.append("%s/%s holds %d bytes with an access ACL the old file lacked"
                              % (os.path.basename(expect.directory), name, len(data)))
    return faults


def key(state):
    return tuple(sorted((path, tuple(sorted((name, entry[1:]) for name, entry in entries.items())))
                        for path, entries in state.items()))


def describe(operations, length, root):
    """Where a state was taken: the prefix and its last operation."""
    if length == 0:
        return "before the first operation"
    words = []
    for part in operations[length - 1]:
        if isinstance(part, bytes):
            words.append("%d bytes" % len(part))
        elif isinstance(part, str) and part.startswith(root):
            words.append(os.path.relpath(part, root))
        else:
            words.append(str(part))
    return "after %d of %d operations (the last: %s)" % (length, len(operations), " ".join(words))


# ---- One case ----

# Every directory of the tree, and those whose definition files are checked.
WATCHED = (".", "c", "d", "c/TRELD", "c/WORK", "d/DESIGNS")
TARGETS = ("d/DESIGNS", "c/WORK")


def final_matches(world, root):
    """Faults where the replay of the whole record differs from what the run
    left in the watched directories."""
    faults = []
    for relative in WATCHED:
        path = os.path.normpath(os.path.join(root, relative))
        real = {name for name in os.listdir(path)
                if not os.path.isdir(os.path.join(path, name))}
        replayed = set(world.directories[path])
        if real != replayed:
            faults.append("%s: the run left %s, the replay %s" % (relative, sorted(real),
                                                                  sorted(replayed)))
            continue
        for name in real:
            full = os.path.join(path, name)
            inode = world.inodes[world.directories[path][name]]
            with open(full, "rb") as source:
                data = source.read()
            mode = os.lstat(full).st_mode & 0o7777
            if data != inode.data or mode != inode.mode:
                faults.append("%s/%s: the run left %d bytes of mode %03o, the replay %d of %03o"
                              % (relative, name, len(data), mode, len(inode.data), inode.mode))
    return faults


def run_case(binary, case):
    scratch = os.path.realpath(tempfile.mkdtemp(prefix="treld-crash-"))
    root = os.path.join(scratch, "tree")
    try:
        make_tree(root, case)
        start = read_tree(root, WATCHED)
        trace = os.path.join(scratch, "run.strace")
        problem = run_recorded(binary, root, CASES[case][3], trace)
        if problem is not None:
            print("%s: %s" % (case, problem))
            return False
        recorder = Recorder(root, start.copy(), CASES[case][3])
        for pid, name, arguments, result in calls(trace):
            recorder.take(pid, name, arguments, result)
        mismatch = final_matches(recorder.world, root)
        if mismatch:
            print("%s: the replay does not give what the run left:\n  %s"
                  % (case, "\n  ".join(mismatch)))
            return False
        expectations = []
        for relative in TARGETS:
            path = os.path.join(root, relative)
            number = start.directories[path].get("treld.def")
            old = None
            if number is not None:
                inode = start.inodes[number]
                old = (inode.data, inode.mode, tuple(sorted(inode.attributes.items())))
            final = recorder.world.inodes[recorder.world.directories[path]["treld.def"]]
            expectations.append(Expectation(path, old, (final.data, final.mode)))
        operations = recorder.operations
        seen, states, bad = set(), 0, []
        for length in range(len(operations) + 1):
            prefix = Prefix(start, operations[:length])
            for state in prefix.states():
                states += 1
                state_key = key(state)
                if state_key in seen:
                    continue
                seen.add(state_key)
                faults = check(state, expectations, length == len(operations))
                if faults:
                    bad.append((length, faults))
        print("%s: %d calls on the tree recorded, %d operations replayed, %d prefixes, "
              "%d crash states (%d distinct), %d bad"
              % (case, recorder.calls_in_tree, len(operations), len(operations) + 1, states,
                 len(seen), len(bad)))
        shown = []
        for length, faults in bad:
            if faults not in [f for _, f in shown] and len(shown) < BAD_SHOWN:
                shown.append((length, faults))
        for length, faults in shown:
            print("  bad state %s: %s" % (describe(operations, length, root), "; ".join(faults)))
        return not bad
    except ReplayError as error:
        print("%s: %s" % (case, error))
        return False
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


def main():
    if len(sys.argv) < 2:
        raise SystemExit(__doc__)
    binary = os.path.realpath(sys.argv[1])
    cases = sys.argv[2:] or list(CASES)
    if not os.access("/usr/bin/strace", os.X_OK):
        print("strace is missing (tests/run_all.sh installs it)")
        return 1
    ok = True
    for case in cases:
        if case not in CASES:
            raise SystemExit("unknown case: " + case)
        ok = run_case(binary, case) and ok
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
