#!/usr/bin/env python3
"""Times two builds of the one-shot analysis against each other on one tree,
taking turns round by round (before, after, after, before, ...), so that load
from elsewhere on the machine hits both alike; prints the medians of the scan
time and of the process's user, system and total CPU time, which load distorts
less than wall time.

    alternate.py TREE ROUNDS BEFORE_PROGRAM AFTER_PROGRAM [REFRESHES]

With REFRESHES each process analyses the tree and then refreshes it that many
times; the scan time is then the last refresh's (see analysis_once.cpp)."""
import os
import statistics
import sys

import compare  # the same directory: its one-process runner


def run_once(argv):
    sample = compare.run_once(argv, os.environ)
    totals = [line for line in sample["text"].splitlines() if line.startswith("total_bytes")]
    if not totals:
        raise SystemExit(f"{argv[0]} printed no totals")
    return {"scan": sample["scan"] * 1000, "wall": sample["wall"] * 1000, "user": sample["user"] * 1000,
            "sys": sample["sys"] * 1000, "totals": totals[-1].split(" first_ms")[0]}


def main():
    if len(sys.argv) not in (5, 6):
        raise SystemExit(__doc__)
    tree, rounds, before, after = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
    extra = sys.argv[5:]
    builds = {"before": [before, tree, *extra], "after": [after, tree, *extra]}
    seen = {name: run_once(argv)["totals"] for name, argv in builds.items()}  # warm-up
    if seen["before"] != seen["after"]:
        raise SystemExit(f"the builds disagree: {seen}")
    samples = {name: [] for name in builds}
    load = os.getloadavg()[0]
    for i in range(rounds):
        order = list(builds) if i % 2 == 0 else list(reversed(builds))
        for name in order:
            samples[name].append(run_once(builds[name]))
    print(f"{tree}: {rounds} rounds{', refreshes ' + extra[0] if extra else ''}; "
          f"load average {load:.1f} -> {os.getloadavg()[0]:.1f}")
    print(f"{'build':8s} {'scan ms':>9s} {'wall ms':>9s} {'user ms':>9s} {'sys ms':>9s} {'CPU ms':>9s}")
    for name, runs in samples.items():
        med = {k: statistics.median(r[k] for r in runs) for k in ("scan", "wall", "user", "sys")}
        print(f"{name:8s} {med['scan']:9.1f} {med['wall']:9.1f} {med['user']:9.1f} {med['sys']:9.1f} "
              f"{statistics.median(r['user'] + r['sys'] for r in runs):9.1f}")


if __name__ == "__main__":
    main()
