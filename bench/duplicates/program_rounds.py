#!/usr/bin/env python3
"""The duplicate scan (or the disk analysis) through the whole program, beside
its peer, in alternating rounds: each round starts each PROGRAM (an earlier
build first, so that a change is measured before and after under the same
load) through bench/program_memory/measure.py with the steps STEPS, then times
the peer over TREE (`jdupes -r`, or `gdu -n -p -c` with --peer gdu) and du's
kernel time (the floor). Prints each round's step times and resident memory,
then the medians and the ratios.

    program_rounds.py TREE ROUNDS PROGRAM [PROGRAM...] [--steps duplicates,duplicates,duplicates-small]
    program_rounds.py TREE ROUNDS PROGRAM [PROGRAM...] --steps analysis,analysis,analysis --peer gdu

With the default steps a program's first scan, its rescan of the unchanged
tree (served by the digest cache) and the memory it keeps once a scan of five
pairs elsewhere replaced the large result are read in one start; with
"analysis,analysis,analysis" a first analysis in a fresh program and two
refreshes, as a user refreshes in a running program."""
import argparse
import os
import re
import statistics
import subprocess
import sys

# The peers, as a user would run them (what they print is discarded).
PEERS = {"jdupes": ["jdupes", "-r", "-q"], "gdu": ["gdu", "-n", "-p", "-c"]}
here = os.path.dirname(os.path.abspath(__file__))
measure = os.path.join(here, "..", "program_memory", "measure.py")


def kernel_seconds(argv):
    with open(os.devnull, "wb") as devnull:
        process = subprocess.Popen(argv, stdout=devnull, stderr=devnull)
        _, _, usage = os.wait4(process.pid, 0)
        process.returncode = 0
    return usage.ru_stime


def wall_of(argv):
    out = subprocess.run(["/usr/bin/time", "-f", "%e %M"] + argv, stdout=subprocess.DEVNULL,
                         stderr=subprocess.PIPE, text=True, check=False)
    wall, rss = out.stderr.strip().splitlines()[-1].split()
    return float(wall), int(rss) / 1024


def program_run(program, tree, steps):
    """(label, VmRSS MiB, seconds) per reading, the start's first."""
    out = subprocess.run([sys.executable, measure, program, tree, "--steps", steps], stdout=subprocess.PIPE,
                         stderr=subprocess.STDOUT, text=True, check=False)
    readings = []
    for line in out.stdout.splitlines():
        match = re.match(r"^(.*?)\s+VmRSS\s+([0-9.]+) MiB.*?([0-9.]+) s$", line)
        if match:
            readings.append((match.group(1).strip(), float(match.group(2)), float(match.group(3))))
    if not readings:
        sys.exit(out.stdout)
    return readings


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("tree")
    parser.add_argument("rounds", type=int)
    parser.add_argument("programs", nargs="+")
    parser.add_argument("--steps", default="duplicates,duplicates,duplicates-small")
    parser.add_argument("--peer", choices=sorted(PEERS), default="jdupes")
    options = parser.parse_args()
    cores = os.cpu_count() or 1
    entries = sum(len(d) + len(f) for _, d, f in os.walk(options.tree))
    results = {p: [] for p in options.programs}
    peer, du = [], []
    load_before = os.getloadavg()[0]
    for n in range(options.rounds):
        for program in options.programs:
            readings = program_run(program, options.tree, options.steps)
            results[program].append(readings)
            text = ", ".join(f"{label} {seconds:.2f} s {rss:.1f} MiB" for label, rss, seconds in readings)
            print(f"round {n + 1} {program}: {text}", flush=True)
        wall, peak = wall_of(PEERS[options.peer] + [options.tree])
        peer.append(wall)
        du.append(kernel_seconds(["du", "-sb", options.tree]))
        print(f"round {n + 1} {options.peer}: {wall:.2f} s, peak {peak:.1f} MiB; load {os.getloadavg()[0]:.1f}", flush=True)
    floor = min(du) / cores
    jd = statistics.median(peer)
    print(f"\nload {load_before:.1f} -> {os.getloadavg()[0]:.1f}; {options.peer} median {jd:.2f} s; floor {floor:.3f} s "
          f"(du's least kernel time {min(du) * 1e6 / max(entries, 1):.2f} µs/entry over {cores} processors)")
    steps = options.steps.split(",")
    for program in options.programs:
        print(program)
        for i, step in enumerate(steps):
            seconds = [r[i + 1][2] for r in results[program]]
            rss = [r[i + 1][1] for r in results[program]]
            m = statistics.median(seconds)
            print(f"  {i + 1}. {step:18} {m:7.3f} s ({', '.join(f'{s:.3f}' for s in seconds)})  "
                  f"x {options.peer} {m / jd:5.3f}  x floor {m / floor:6.1f}  x first {m / statistics.median([r[1][2] for r in results[program]]):5.3f}  "
                  f"VmRSS {statistics.median(rss):6.1f} MiB")
        print(f"  start VmRSS {statistics.median([r[0][1] for r in results[program]]):6.1f} MiB")


if __name__ == "__main__":
    main()
