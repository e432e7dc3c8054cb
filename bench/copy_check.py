#!/usr/bin/env python3
"""What the check of the copy costs: times the rewrite of one definition file
by two builds, one from before the check (BEFORE, built separately) and this
one (AFTER), side by side with the least safe replacement of the same file,
the three alternated in every round, each from a fresh copy of the source
file synced to disk. Prints, over the rounds, the range and the median of
each round's ratios: after / before, before / least, after / least.

Usage: copy_check.py ROUNDS TREE BEFORE_REWRITE_ONCE AFTER_REWRITE_ONCE LEAST_REPLACE SOURCE
(TREE is the bench tree of lib.sh: the rewrite replaces TREE/d/DESIGNS/treld.def)
"""

import os
import shutil
import statistics
import subprocess
import sys
import time


def timed(command, **options):
    start = time.perf_counter()
    subprocess.run(command, check=True, **options)
    return time.perf_counter() - start


def fresh(source, design):
    shutil.copyfile(source, design)
    subprocess.run(["sync"], check=True)


def span(values):
    return "%.3f to %.3f (median %.3f)" % (min(values), max(values), statistics.median(values))


def main():
    rounds, tree, before, after, least, source = sys.argv[1:7]
    design = os.path.join(tree, "d", "DESIGNS", "treld.def")
    env = dict(os.environ, DOS_DRIVE_C=os.path.join(tree, "c"),
               DOS_DRIVE_D=os.path.join(tree, "d"))
    work = os.path.join(tree, "c", "WORK")
    after_before, before_least, after_least = [], [], []
    for _ in range(int(rounds)):
        fresh(source, design)
        old = timed([before], env=env, cwd=work)
        fresh(source, design)
        new = timed([after], env=env, cwd=work)
        fresh(source, design)
        floor = timed([least, design])
        after_before.append(new / old)
        before_least.append(old / floor)
        after_least.append(new / floor)
    print("%d bytes, %s rounds: after / before %s; before / least safe replacement %s; "
          "after / least safe replacement %s"
          % (os.path.getsize(source), rounds, span(after_before), span(before_least),
             span(after_least)))


main()
