#!/usr/bin/env python3
"""Times one duplicate scan of TREE against jdupes, rmlint and fdupes (each
skipped when missing), warm cache, RUNS timed runs each (median), with peak
memory; then the cached rescan, and b3sum over the same bytes for hashing
throughput. Prints every time as a ratio of jdupes's."""
import json
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile


def timed(argv, env=None):
    """Wall seconds and peak resident kB of one run."""
    out = subprocess.run(["/usr/bin/time", "-f", "%e %M"] + argv, env=env, stdout=subprocess.DEVNULL,
                         stderr=subprocess.PIPE, text=True, check=False)
    wall, rss = out.stderr.strip().splitlines()[-1].split()
    return float(wall), int(rss)


def median_run(argv, runs, env=None):
    samples = [timed(argv, env) for _ in range(runs)]
    return statistics.median(s[0] for s in samples), max(s[1] for s in samples)


def main() -> None:
    tree, bench, runs = sys.argv[1], sys.argv[2], int(sys.argv[3])
    env = dict(os.environ, QUILLMERE_BENCH_TREE=tree)
    rows = {}
    once = [bench, "--benchmark_filter=BM_FindDuplicatesOnce$", "--benchmark_min_time=1x"]
    rows["quillmere"] = median_run(once, runs, env)
    tools = {
        "jdupes": ["jdupes", "-r", "-q", tree],
        "rmlint": ["rmlint", "-o", "json:/dev/null", "-T", "df", tree],
        "fdupes": ["fdupes", "-r", "-q", tree],
    }
    for name, argv in tools.items():
        if shutil.which(argv[0]) is None:
            print(f"{name}: not installed, skipped")
            continue
        with tempfile.TemporaryDirectory() as cwd:
            os.chdir(cwd)  # rmlint writes its script into the working folder
            rows[name] = median_run(argv, runs)
    cached = subprocess.run([bench, "--benchmark_filter=BM_FindDuplicatesCached$", "--benchmark_format=json",
                             "--benchmark_repetitions=" + str(runs)], env=env, capture_output=True, text=True)
    rescan = None
    if cached.returncode == 0:
        times = [b["real_time"] for b in json.loads(cached.stdout)["benchmarks"] if b.get("run_type") == "iteration"]
        rescan = statistics.median(times) / 1000.0
    reference = rows.get("jdupes", rows["quillmere"])
    print(f"{'tool':10} {'wall s':>8} {'× jdupes':>9} {'peak MiB':>9}")
    for name, (wall, rss) in rows.items():
        print(f"{name:10} {wall:8.3f} {wall / reference[0]:9.3f} {rss / 1024:9.1f}")
    if rescan is not None:
        print(f"rescan     {rescan:8.3f}  × first scan {rescan / rows['quillmere'][0]:.3f}")
    if shutil.which("b3sum"):
        total = sum(os.path.getsize(os.path.join(d, f)) for d, _, fs in os.walk(tree) for f in fs)
        command = f"find '{tree}' -type f -print0 | xargs -0 b3sum --num-threads 1 --no-mmap"
        wall, _ = median_run(["sh", "-c", command], 1)
        print(f"b3sum, one thread: {total / wall / 2**20:.0f} MiB/s over {total / 2**20:.0f} MiB")

if __name__ == "__main__":
    main()
