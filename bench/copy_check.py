#!/usr/bin/env python3
"""What the check of the copy costs: times the rewrite of one definition file
by two builds, one from before the check (BEFORE, built separately) and this
one (AFTER), side by side with the least safe replacement of the same file,
the three alternated in every round, each from a fresh copy of the source
file synced to disk. Prints, over the rounds, the range and the median of
each round's ratios: after / before, before / least, after / least; of the
time taken, and of the processor time (user and system) that the three
processes used, which other work on the machine sways less.

Usage: copy_check.py ROUNDS TREE BEFORE_REWRITE_ONCE AFTER_REWRITE_ONCE LEAST_REPLACE SOURCE
(TREE is the bench tree of lib.sh: the rewrite replaces TREE/d/DESIGNS/treld.def)
"""

import os
import resource
import shutil
import statistics
import subprocess
import sys
import time


def timed(command, **options):
    """The time taken by `command` and the processor time it used."""
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    start = time.perf_counter()
    subprocess.run(command, check=True, **options)
    wall = time.perf_counter() - start
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    return wall, cpu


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
    ratios = {what: [] for what in ("after / before", "before / least", "after / least")}
    cpu_ratios = {what: [] for what in ratios}
    for _ in range(int(rounds)):
        fresh(source, design)
        old = timed([before], env=env, cwd=work)
        fresh(source, design)
        new = timed([after], env=env, cwd=work)
        fresh(source, design)
        floor = timed([least, design])
        for kind, table in ((0, ratios), (1, cpu_ratios)):
            table["after / before"].append(new[kind] / old[kind])
            table["before / least"].append(old[kind] / floor[kind])
            table["after / least"].append(new[kind] / floor[kind])
    print("%d bytes, %s rounds" % (os.path.getsize(source), rounds))
    for label, table in (("time", ratios), ("processor time", cpu_ratios)):
        print("  %s: %s" % (label, "; ".join("%s %s" % (what, span(values))
                                             for what, values in table.items())))

main()
