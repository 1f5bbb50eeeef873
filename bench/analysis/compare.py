#!/usr/bin/env python3
"""Runs each command several times on a warm tree and reports the median wall
time, the median CPU time and the peak resident memory of the process, with
ratios against gdu."""
import os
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
        "quillmere": [bench_binary, "--benchmark_filter=BM_AnalyzeTreeOnce"],
        "gdu": ["gdu", "-n", "-p", "-c", tree],
        "du": ["du", "-sb", tree],
        "ncdu": ["ncdu", "-0", "-o", "/dev/null", tree],
    }
    check = subprocess.run(tools["quillmere"], env=env, capture_output=True, text=True, check=True).stdout
    if "total_bytes=" not in check:
        raise SystemExit("the quillmere analysis did not run:\n" + check)
    for argv in tools.values():
        run_once(argv, env)  # warm-up: caches filled, binaries loaded
    # Round by round, so that a burst of load on a shared machine hits every tool alike.
    samples = {name: [] for name in tools}
    for _ in range(runs):
        for name, argv in tools.items():
            samples[name].append(run_once(argv, env))
    results = {
        name: (statistics.median(s[0] for s in runs_), max(s[1] for s in runs_), statistics.median(s[2] for s in runs_))
        for name, runs_ in samples.items()
    }
    gdu_wall, gdu_rss, gdu_cpu = results["gdu"]
    print(f"{'tool':<10} {'wall ms':>9} {'CPU ms':>9} {'peak RSS MiB':>13} {'wall/gdu':>9} {'CPU/gdu':>8} {'RSS/gdu':>8}")
    for name, (wall, rss, cpu) in results.items():
        print(f"{name:<10} {wall * 1000:9.1f} {cpu * 1000:9.1f} {rss / 1024:13.1f} {wall / gdu_wall:9.2f} "
              f"{cpu / gdu_cpu:8.2f} {rss / gdu_rss:8.2f}")

    out = subprocess.run(
        [bench_binary, "--benchmark_filter=BM_FreshAnalysis|BM_CachedFolderAnalysis",
         "--benchmark_format=csv", "--benchmark_repetitions=3", "--benchmark_report_aggregates_only=true"],
        env=env, capture_output=True, text=True, check=True).stdout
    medians = {}
    for line in out.splitlines():
        cells = line.split(",")
        if cells and cells[0].strip('"').endswith("_median"):
            medians[cells[0].strip('"').split("/")[0].removesuffix("_median")] = float(cells[3])
    fresh, cached = medians.get("BM_FreshAnalysis"), medians.get("BM_CachedFolderAnalysis")
    if fresh and cached:
        print(f"\nfolder analysis: fresh {fresh:.2f} ms, from the index cache {cached:.3f} ms, "
              f"cached/fresh {cached / fresh:.4f}")


if __name__ == "__main__":
    main()
