#!/usr/bin/env python3
"""The duplicate scan through the whole program, beside jdupes, in alternating
rounds: each round starts each PROGRAM (an earlier build first, so that a
change is measured before and after under the same load) through
bench/program_memory/measure.py with the steps STEPS, then times `jdupes -r`
over TREE and du's kernel time (the floor). Prints each round's step times and
resident memory, then the medians and the ratios.

    program_rounds.py TREE ROUNDS PROGRAM [PROGRAM...] [--steps duplicates,duplicates,duplicates-small]

With the default steps a program's first scan, its rescan of the unchanged
tree (served by the digest cache) and the memory it keeps once a scan of five
pairs elsewhere replaced the large result are read in one start."""
import argparse
import os
import re
import statistics
import subprocess
import sys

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
    options = parser.parse_args()
    cores = os.cpu_count() or 1
    entries = sum(len(d) + len(f) for _, d, f in os.walk(options.tree))
    results = {p: [] for p in options.programs}
    jdupes, du = [], []
    load_before = os.getloadavg()[0]
    for n in range(options.rounds):
        for program in options.programs:
            readings = program_run(program, options.tree, options.steps)
            results[program].append(readings)
            text = ", ".join(f"{label} {seconds:.2f} s {rss:.1f} MiB" for label, rss, seconds in readings)
            print(f"round {n + 1} {program}: {text}", flush=True)
        wall, peak = wall_of(["jdupes", "-r", "-q", options.tree])
        jdupes.append(wall)
        du.append(kernel_seconds(["du", "-sb", options.tree]))
        print(f"round {n + 1} jdupes -r: {wall:.2f} s, peak {peak:.1f} MiB; load {os.getloadavg()[0]:.1f}", flush=True)
    floor = min(du) / cores
    jd = statistics.median(jdupes)
    print(f"\nload {load_before:.1f} -> {os.getloadavg()[0]:.1f}; jdupes median {jd:.2f} s; floor {floor:.3f} s "
          f"(du's least kernel time {min(du) * 1e6 / max(entries, 1):.2f} µs/entry over {cores} processors)")
    steps = options.steps.split(",")
    for program in options.programs:
        print(program)
        for i, step in enumerate(steps):
            seconds = [r[i + 1][2] for r in results[program]]
            rss = [r[i + 1][1] for r in results[program]]
            m = statistics.median(seconds)
            print(f"  {i + 1}. {step:18} {m:7.2f} s ({', '.join(f'{s:.2f}' for s in seconds)})  "
                  f"x jdupes {m / jd:5.3f}  x floor {m / floor:6.1f}  x first {m / statistics.median([r[1][2] for r in results[program]]):5.3f}  "
                  f"VmRSS {statistics.median(rss):6.1f} MiB")
        print(f"  start VmRSS {statistics.median([r[0][1] for r in results[program]]):6.1f} MiB")


if __name__ == "__main__":
    main()
