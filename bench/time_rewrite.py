#!/usr/bin/env python3
"""Times the rewrite of one definition file side by side with the least safe
replacement of the same file, the same replacement proving its copy by
reading it back (least_replace --read-back), and cp of it plus a sync of
the copy, the four alternated in every round, each from a fresh copy of the
source file synced to disk. Prints, over the rounds, the range and the
median of each round's ratios: rewrite / the replacement that reads its
copy back and rewrite / least safe replacement, in wall-clock time and in
processor time (user and system), and least / (cp + sync). With
OTHER_REWRITE_ONCE, the rewrite of another build is timed in the same
rounds, and its ratios to the least safe replacement are printed beside.

Usage: time_rewrite.py ROUNDS TREE REWRITE_ONCE LEAST_REPLACE SOURCE LABEL [OTHER_REWRITE_ONCE]
(TREE is the bench tree of lib.sh: the rewrite replaces TREE/d/DESIGNS/treld.def)
"""

import os
import resource
import shutil
import statistics
import subprocess
import sys
import time


def processor_time():
    usage = resource.getrusage(resource.RUSAGE_CHILDREN)
    return usage.ru_utime + usage.ru_stime


def timed(command, **options):
    """Wall-clock time of the command."""
    return timed_both(command, **options)[0]


def timed_both(command, **options):
    """Wall-clock time and processor time of the command."""
    start, start_processor = time.perf_counter(), processor_time()
    subprocess.run(command, check=True, **options)
    return time.perf_counter() - start, processor_time() - start_processor


def fresh(source, design):
    shutil.copyfile(source, design)
    subprocess.run(["sync"], check=True)


def span(values):
    return "%.2f to %.2f (median %.2f)" % (min(values), max(values), statistics.median(values))


def main():
    rounds, tree, rewrite, least, source, label = sys.argv[1:7]
    other = sys.argv[7] if len(sys.argv) > 7 else None
    design = os.path.join(tree, "d", "DESIGNS", "treld.def")
    copy = os.path.join(tree, "copy.def")
    env = dict(os.environ, DOS_DRIVE_C=os.path.join(tree, "c"),
               DOS_DRIVE_D=os.path.join(tree, "d"))
    work = os.path.join(tree, "c", "WORK")
    against_least, least_against_cp, other_against_least = [], [], []
    processor_against_least, other_processor_against_least = [], []
    against_proven, processor_against_proven = [], []
    for _ in range(int(rounds)):
        fresh(source, design)
        ours, ours_processor = timed_both([rewrite], env=env, cwd=work)
        fresh(source, design)
        floor, floor_processor = timed_both([least, design])
        fresh(source, design)
        proven, proven_processor = timed_both([least, "--read-back", design])
        if os.path.exists(copy):
            os.unlink(copy)
        subprocess.run(["sync"], check=True)
        plain = timed(["cp", design, copy]) + timed(["sync", copy])
        against_least.append(ours / floor)
        processor_against_least.append(ours_processor / floor_processor)
        against_proven.append(ours / proven)
        processor_against_proven.append(ours_processor / proven_processor)
        least_against_cp.append(floor / plain)
        if other:
            fresh(source, design)
            theirs, theirs_processor = timed_both([other], env=env, cwd=work)
            other_against_least.append(theirs / floor)
            other_processor_against_least.append(theirs_processor / floor_processor)
    beside = ("; other build / least %s, processor time %s"
              % (span(other_against_least), span(other_processor_against_least)) if other else "")
    print("%s: rewrite / safe replacement that reads its copy back %s, processor time %s; "
          "rewrite / least safe replacement %s, processor time %s%s; least / (cp + sync) %s; "
          "%s rounds" % (label, span(against_proven), span(processor_against_proven),
                         span(against_least), span(processor_against_least), beside,
                         span(least_against_cp), rounds))

main()
