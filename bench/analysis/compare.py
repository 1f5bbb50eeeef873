#!/usr/bin/env python3
"""Runs each tool several times on one tree and reports the median wall time,
the median CPU and system time, and the peak resident memory the scan added,
with ratios against gdu.

    compare.py TREE ANALYSIS_PROGRAM RUNS [--cold] [--bench-binary=PATH] [--with-bench-process]

ANALYSIS_PROGRAM is quillmere_analysis_once: one analysis in a process of its
own, which ends as a command-line tool does. Its scan time (the analysis alone,
without the process's start and end) is shown beside the wall time. With
--bench-binary (quillmere_bench) the run ends by comparing a fresh analysis of a
folder with one answered from the index cache; --with-bench-process also times
that binary's BM_AnalyzeTreeOnce process, which loads the whole program's
libraries and frees its result before it ends.

Warm, the row "q-refresh" is the same program analysing the tree and then
refreshing it twice, as a user refreshes in a running program: its figures
(and its ratios) are the last refresh's own time, not the process's.

Every table ends with the floor: the least kernel time per entry of du in the
same runs (one entry at a time, nothing but the calls a walk cannot avoid),
times the entries, divided by the processors. "x floor" is each tool's time
against it: how far the run is from what the machine allows.

Warm: the tree's metadata is in memory (a warm-up run fills it). Cold: the page
cache, dentries and inodes are dropped before every run, as after a disk sat
idle; that needs root, and without it the mode says so and is skipped. The cold
table also shows what the device saw: the reads it completed and the average
number of requests queued while the scan ran, read from the block device's
statistics."""
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

DROP_CACHES = "/proc/sys/vm/drop_caches"


def run_once(argv, env):
    # The output goes to a private temporary file: the analysis reports its own scan time there.
    with tempfile.TemporaryFile() as out:
        start = time.perf_counter()
        pid = os.fork()
        if pid == 0:
            devnull = os.open(os.devnull, os.O_WRONLY)
            os.dup2(out.fileno(), 1)
            os.dup2(devnull, 2)
            os.execvpe(argv[0], argv, env)
        _, status, usage = os.wait4(pid, 0)
        wall = time.perf_counter() - start
        if status != 0:
            raise SystemExit(f"{argv[0]} failed with status {status}")
        out.seek(0)
        text = out.read(4096).decode(errors="replace")
    # RSS in KiB on Linux.
    sample = {"wall": wall, "rss": usage.ru_maxrss, "cpu": usage.ru_utime + usage.ru_stime, "sys": usage.ru_stime,
              "user": usage.ru_utime, "text": text}
    for word in text.split():
        if word.startswith("scan_ms="):
            sample["scan"] = float(word.removeprefix("scan_ms=")) / 1000
    return sample


def block_device_stat(path):
    """The statistics file of the block device holding `path`, if there is one."""
    st = os.stat(path)
    stat = f"/sys/dev/block/{os.major(st.st_dev)}:{os.minor(st.st_dev)}/stat"
    return stat if os.path.exists(stat) else None


def read_device(stat_path):
    # Fields: reads completed (0) ... time requests spent queued, in ms (10).
    fields = [int(x) for x in open(stat_path).read().split()]
    return fields[0], fields[10]


def drop_caches():
    subprocess.run(["sync"], check=True)
    with open(DROP_CACHES, "w") as f:
        f.write("3\n")


def count_entries(tree):
    n = 0
    for _, dirs, files in os.walk(tree):
        n += len(dirs) + len(files)
    return n


def tools_for(tree, program, bench_process, cold, folder):
    """`folder` is a fresh private folder for a peer's output file: never a device such as
    /dev/null, which a tool run as root may replace with a regular file."""
    tools = {"quillmere": [program, tree]}
    if not cold:
        tools["q-refresh"] = [program, tree, "2"]
    if bench_process:
        tools["q-bench"] = [bench_process, "--benchmark_filter=BM_AnalyzeTreeOnce"]
    tools |= {
        "gdu": ["gdu", "-n", "-p", "-c", tree],
        "du": ["du", "-sb", tree],
        "ncdu": ["ncdu", "-0", "-o", os.path.join(folder, "ncdu.json"), tree],
    }
    if cold:
        # du and ncdu read one entry at a time: 13 s and more per cold run on a million entries.
        tools = {k: v for k, v in tools.items() if k in ("quillmere", "q-bench", "gdu")}
    present = {}
    for name, argv in tools.items():
        if name in ("quillmere", "q-refresh", "q-bench") or shutil.which(argv[0]):
            present[name] = argv
        else:
            print(f"{name}: not installed, skipped (scripts/setup installs the bench tools)")
    return present


def baseline_rss(tools, env):
    """Peak RSS of each tool on an empty folder: what it needs before any scan."""
    with tempfile.TemporaryDirectory(prefix="quillmere-bench-empty-") as empty:
        out = {}
        for name, argv in tools.items():
            argv = [empty if a == env["QUILLMERE_BENCH_TREE"] else a for a in argv]
            if name == "q-refresh":
                argv = argv[:-1]
            out[name] = run_once(argv, dict(env, QUILLMERE_BENCH_TREE=empty))["rss"]
        return out


def measure(tree, program, bench_process, runs, cold, entries):
    with tempfile.TemporaryDirectory(prefix="quillmere-bench-peer-") as folder:
        measure_with_outputs_in(tree, program, bench_process, runs, cold, entries, folder)


def measure_with_outputs_in(tree, program, bench_process, runs, cold, entries, folder):
    env = dict(os.environ, QUILLMERE_BENCH_TREE=tree)
    tools = tools_for(tree, program, bench_process, cold, folder)
    for name in ("quillmere", "q-bench"):
        if name not in tools:
            continue
        check = subprocess.run(tools[name], env=env, capture_output=True, text=True, check=True).stdout
        if "total_bytes=" not in check:
            raise SystemExit(f"the {name} analysis did not run:\n" + check)
    base_rss = baseline_rss(tools, env)
    device = block_device_stat(tree) if cold else None
    if not cold:
        for argv in tools.values():
            run_once(argv, env)  # warm-up: caches filled, binaries loaded
    # Round by round, so that a burst of load on a shared machine hits every tool alike.
    samples = {name: [] for name in tools}
    for _ in range(runs):
        for name, argv in tools.items():
            if cold:
                drop_caches()
            before = read_device(device) if device else None
            sample = run_once(argv, env)
            if before:
                after = read_device(device)
                sample["reads"] = after[0] - before[0]
                sample["queue"] = (after[1] - before[1]) / 1000 / sample["wall"]
            samples[name].append(sample)

    def med(name, key):
        return statistics.median(s[key] for s in samples[name])

    rows = {}
    for name in tools:
        rows[name] = {
            "wall": med(name, "wall"),
            "cpu": med(name, "cpu"),
            "sys": med(name, "sys"),
            "growth": max(s["rss"] for s in samples[name]) - base_rss[name],
        }
        if all("scan" in s for s in samples[name]):
            rows[name]["scan"] = med(name, "scan")
        if device:
            rows[name]["reads"] = med(name, "reads")
            rows[name]["queue"] = med(name, "queue")
    # A refresh is timed by its own scan: the process's wall holds the first analysis too.
    for name, r in rows.items():
        r["time"] = r["scan"] if name == "q-refresh" and "scan" in r else r["wall"]
    gdu = rows.get("gdu")
    if gdu:
        gdu["time"] = gdu["wall"]
    cores = os.cpu_count() or 1
    floor = min(s["sys"] for s in samples["du"]) / cores if "du" in samples else None

    def ratio(name, key):
        return f"{rows[name][key] / gdu[key]:.2f}" if gdu and gdu[key] > 0 else "-"

    def above_floor(row):
        return f"{row['time'] / floor:.2f}" if floor else "-"

    mode = "cold cache (page cache dropped before every run)" if cold else "warm cache"
    print(f"\n== {mode}, {runs} runs, {entries} entries")
    header = (f"{'tool':<10} {'wall ms':>9} {'scan ms':>8} {'CPU ms':>9} {'sys µs/entry':>13} {'RSS growth MiB':>15} "
              f"{'time/gdu':>9} {'CPU/gdu':>8} {'RSS/gdu':>8} {'x floor':>8}")
    if device:
        header += f" {'device reads':>13} {'avg queue':>10}"
    print(header)
    for name, r in rows.items():
        scan = f"{r['scan'] * 1000:8.1f}" if "scan" in r else f"{'':8}"
        line = (f"{name:<10} {r['wall'] * 1000:9.1f} {scan} {r['cpu'] * 1000:9.1f} {r['sys'] * 1e6 / max(entries, 1):13.2f} "
                f"{r['growth'] / 1024:15.1f} {ratio(name, 'time'):>9} {ratio(name, 'cpu'):>8} {ratio(name, 'growth'):>8} "
                f"{above_floor(r):>8}")
        if device:
            line += f" {r['reads']:13.0f} {r['queue']:10.1f}"
        print(line)
    if floor:
        least = min(s["sys"] for s in samples["du"])
        print(f"floor: du's least kernel time {least * 1e6 / max(entries, 1):.2f} µs/entry over {cores} processors "
              f"= {floor * 1000:.1f} ms; load average {os.getloadavg()[0]:.1f}")
    else:
        print("floor: - (du did not run in this mode)")


def cached_folder(tree, bench_binary):
    env = dict(os.environ, QUILLMERE_BENCH_TREE=tree)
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


def main() -> None:
    args = [a for a in sys.argv[1:] if not a.startswith("--")]
    flags = {a for a in sys.argv[1:] if a.startswith("--") and "=" not in a}
    options = dict(a[2:].split("=", 1) for a in sys.argv[1:] if a.startswith("--") and "=" in a)
    tree, program, runs = args[0], args[1], int(args[2])
    bench_binary = options.get("bench-binary")
    bench_process = bench_binary if "--with-bench-process" in flags else None
    if "--with-bench-process" in flags and not bench_binary:
        raise SystemExit("--with-bench-process needs --bench-binary=PATH")
    entries = count_entries(tree)
    measure(tree, program, bench_process, runs, cold=False, entries=entries)
    if "--cold" in flags:
        if os.geteuid() != 0 or not os.access(DROP_CACHES, os.W_OK):
            print("\n== cold cache: skipped, dropping the page cache needs root")
        else:
            measure(tree, program, bench_process, runs, cold=True, entries=entries)
    if bench_binary and "--no-cache-check" not in flags:
        cached_folder(tree, bench_binary)


if __name__ == "__main__":
    main()
