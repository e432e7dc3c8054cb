#!/usr/bin/env python3
"""Times the rewrite of one definition file side by side with the least safe
replacement of the same file and with cp of it plus a sync of the copy, the
three alternated in every round, each from a fresh copy of the source file
synced to disk. Prints, over the rounds, the range and the median of each
round's ratios: rewrite / least safe replacement, least / (cp + sync).

Usage: time_rewrite.py ROUNDS TREE REWRITE_ONCE LEAST_REPLACE SOURCE LABEL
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
    return "%.2f to %.2f (median %.2f)" % (min(values), max(values), statistics.median(values))


def main():
    rounds, tree, rewrite, least, source, label = sys.argv[1:7]
    design = os.path.join(tree, "d", "DESIGNS", "treld.def")
    copy = os.path.join(tree, "copy.def")
    env = dict(os.environ, DOS_DRIVE_C=os.path.join(tree, "c"),
               DOS_DRIVE_D=os.path.join(tree, "d"))
    work = os.path.join(tree, "c", "WORK")
    against_least, least_against_cp = [], []
    for _ in range(int(rounds)):
        fresh(source, design)
        ours = timed([rewrite], env=env, cwd=work)
        fresh(source, design)
        floor = timed([least, design])
        if os.path.exists(copy):
            os.unlink(copy)
        subprocess.run(["sync"], check=True)
        plain = timed(["cp", design, copy]) + timed(["sync", copy])
        against_least.append(ours / floor)
        least_against_cp.append(floor / plain)
    print("%s: rewrite / least safe replacement %s; least / (cp + sync) %s; %s rounds"
          % (label, span(against_least), span(least_against_cp), rounds))


main()
