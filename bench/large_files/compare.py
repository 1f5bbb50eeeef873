#!/usr/bin/env python3
"""Times the large-file scan, `find -size` and the disk analysis on a warm tree,
round by round, and reports median wall and CPU times, peak resident memory and
the scan's own memory growth, with the ratios the goals are stated in."""
import os
import re
import statistics
import subprocess
import sys
import time


def run_once(argv, env):
    start = time.perf_counter()
    pid = os.fork()
    if pid == 0:
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, 1)
        os.dup2(devnull, 2)
        os.execvpe(argv[0], argv, env)
    _, status, usage = os.wait4(pid, 0)
    wall = time.perf_counter() - start
    if status != 0:
        raise SystemExit(f"{argv[0]} failed with status {status}")
    return wall, usage.ru_maxrss, usage.ru_utime + usage.ru_stime  # RSS in KiB on Linux


def main() -> None:
    tree, bench_binary, runs = sys.argv[1], sys.argv[2], int(sys.argv[3])
    env = dict(os.environ, QUILLMERE_BENCH_TREE=tree)
    tools = {
        "large files": [bench_binary, "--benchmark_filter=BM_FindLargeFilesOnce"],
        "find": ["find", tree, "-xdev", "-type", "f", "-size", "+51200k"],
        "analysis": [bench_binary, "--benchmark_filter=BM_AnalyzeTreeOnce"],
    }
    # Both must list the same files: the scan is only worth timing when it is right.
    found = subprocess.run(tools["find"], capture_output=True, text=True, check=True).stdout.split()
    check = subprocess.run(tools["large files"], env=env, capture_output=True, text=True, check=True).stdout
    counted = re.search(r"found=(\d+(?:\.\d+)?)", check)
    growth = re.search(r"peak_growth_mib=(\d+(?:\.\d+)?)(\S*)", check)
    if not counted or int(float(counted.group(1))) != len(found):
        raise SystemExit(f"the scan found {counted and counted.group(1)} files, find {len(found)}:\n{check}")
    for argv in tools.values():
        run_once(argv, env)  # warm-up
    samples = {name: [] for name in tools}
    for _ in range(runs):
        for name, argv in tools.items():
            samples[name].append(run_once(argv, env))
    results = {
        name: (statistics.median(s[0] for s in runs_), max(s[1] for s in runs_), statistics.median(s[2] for s in runs_))
        for name, runs_ in samples.items()
    }
    print(f"{'tool':<12} {'wall ms':>9} {'CPU ms':>9} {'peak RSS MiB':>13}")
    for name, (wall, rss, cpu) in results.items():
        print(f"{name:<12} {wall * 1000:9.1f} {cpu * 1000:9.1f} {rss / 1024:13.1f}")
    scan, find, analysis = (results[n][0] for n in ("large files", "find", "analysis"))
    print(f"\nfiles of at least 50 MiB: {len(found)} (the scan and find agree)")
    print(f"scan/find wall:     {scan / find:.2f}  (goal at most 0.3)")
    print(f"scan/analysis wall: {scan / analysis:.2f}  (goal at most 1.2)")
    if growth:
        print(f"scan memory growth: {growth.group(1)}{growth.group(2)} MiB  (goal under 64 for the million-file tree)")


if __name__ == "__main__":
    main()
