#!/usr/bin/env python3
"""What the machine's processors can do for a walk of TREE: `du -sb` split over
as many processes as there are processors, next to the one-shot analysis and
gdu, in alternating rounds (medians).

    parallel_floor.py TREE ROUNDS ANALYSIS_ONCE [--cold]

The tree is split at the shallowest depth that holds at least 32 folders per
processor; those folders are handed to four `du -sb` per processor, as many
running at once as there are processors (`xargs -P`), and the few entries above
that depth are read by one more process beside them.
Split du does nothing but its walk (no result, no tables), so no program that
reads every entry's status can walk TREE much faster here; it is the floor the
least kernel time over the processors (the figure the other benches print)
leaves out: what the processors cannot share of that work, and the wait for
the slowest folder. With --cold the page cache is dropped before every run
(root only)."""
import os
import statistics
import subprocess
import sys
import time

import compare  # the same directory: its one-process runner and cache drop

SHALLOW_READER = "import os, sys\nfor p in sys.stdin.buffer.read().split(b'\\0'):\n    p and os.lstat(p)\n"


def split(tree, processes):
    """(folders at the split depth, entries above it)."""
    level, shallow = [tree], []
    while True:
        below, entries = [], []
        for folder in level:
            with os.scandir(folder) as it:
                for entry in it:
                    (below if entry.is_dir(follow_symlinks=False) else entries).append(entry.path)
        shallow += entries
        if not below or len(below) >= 32 * processes:
            return below, shallow + [f for f in level if f != tree]
        shallow += level if level != [tree] else []
        level = below


def split_du(folders, shallow, processes):
    start = time.perf_counter()
    # Four du processes per processor: few enough that starting them costs little, enough that
    # the last ones to end are short.
    per_du = max(1, len(folders) // (4 * processes))
    pool = subprocess.Popen(["xargs", "-0", f"-P{processes}", f"-n{per_du}", "du", "-sb"], stdin=subprocess.PIPE,
                            stdout=subprocess.DEVNULL)
    reader = subprocess.Popen([sys.executable, "-c", SHALLOW_READER], stdin=subprocess.PIPE)
    reader.stdin.write(b"\0".join(os.fsencode(p) for p in shallow))
    reader.stdin.close()
    pool.stdin.write(b"\0".join(os.fsencode(p) for p in folders))
    pool.stdin.close()
    usage = [os.wait4(p.pid, 0)[2] for p in (pool, reader)]
    return {"wall": time.perf_counter() - start, "sys": sum(u.ru_stime for u in usage)}


def main() -> None:
    args = [a for a in sys.argv[1:] if a != "--cold"]
    cold = "--cold" in sys.argv
    if len(args) != 3:
        raise SystemExit(__doc__)
    tree, rounds, program = args[0], int(args[1]), args[2]
    processes = os.cpu_count() or 1
    folders, shallow = split(tree, processes)
    print(f"{len(folders)} folders for {processes} du processes, {len(shallow)} entries above them; "
          f"load {os.getloadavg()[0]:.1f}", flush=True)
    runs = {
        "split du": lambda: split_du(folders, shallow, processes),
        "analysis": lambda: compare.run_once([program, tree], os.environ),
        "gdu": lambda: compare.run_once(["gdu", "-n", "-p", "-c", tree], os.environ),
    }
    samples = {name: [] for name in runs}
    for name, run in runs.items():  # warm-up (and a check that each runs)
        if not cold:
            run()
    for i in range(rounds):
        order = list(runs) if i % 2 == 0 else list(reversed(runs))
        for name in order:
            if cold:
                compare.drop_caches()
            sample = runs[name]()
            samples[name].append(sample)
            print(f"round {i + 1} {name}: {sample['wall'] * 1000:.0f} ms wall, {sample['sys'] * 1000:.0f} ms system",
                  flush=True)
    floor = statistics.median(s["wall"] for s in samples["split du"])
    print(f"\n{'cold' if cold else 'warm'}, medians of {rounds}; load {os.getloadavg()[0]:.1f}")
    for name, values in samples.items():
        wall = statistics.median(s["wall"] for s in values)
        least_sys = min(s["sys"] for s in values) / processes
        print(f"  {name:<9} {wall * 1000:8.0f} ms  x split du {wall / floor:5.2f}  "
              f"(least system time over the processors {least_sys * 1000:.0f} ms)")
    gdu = statistics.median(s["wall"] for s in samples["gdu"])
    print(f"  0.3x gdu is {0.3 * gdu * 1000:.0f} ms: {0.3 * gdu / floor:.2f}x split du")


if __name__ == "__main__":
    main()
