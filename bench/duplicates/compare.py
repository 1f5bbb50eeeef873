#!/usr/bin/env python3
"""Times one duplicate scan of TREE against jdupes, rmlint and fdupes (each
skipped when missing), warm cache, RUNS timed runs each (median), with peak
memory; then the cached rescan, and b3sum over the same bytes for hashing
throughput. Prints every time as a ratio of jdupes's, and against the floor:
du's least kernel time in the same rounds (one status read per entry, the
calls no walk avoids) divided by the processors. The floor is the walk's
alone; a scan reads contents on top of it."""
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


def kernel_seconds(argv):
    """System CPU seconds of one run."""
    with open(os.devnull, "wb") as devnull:
        process = subprocess.Popen(argv, stdout=devnull, stderr=devnull)
        _, _, usage = os.wait4(process.pid, 0)
        process.returncode = 0  # reaped by wait4 above
    return usage.ru_stime


def count_entries(tree):
    n = 0
    for _, dirs, files in os.walk(tree):
        n += len(dirs) + len(files)
    return n


def benchmark_json(argv, env):
    """The iterations of a benchmark run: its JSON goes to a file, since the
    scan's log lines share standard output."""
    with tempfile.NamedTemporaryFile(suffix=".json") as out:
        done = subprocess.run(argv + ["--benchmark_out=" + out.name, "--benchmark_out_format=json"], env=env,
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if done.returncode != 0:
            return None
        return [b for b in json.load(out)["benchmarks"] if b.get("run_type") == "iteration"]


def peer_command(name, tree, folder):
    """The peer's command line, any output file of its own in `folder` (a fresh private folder):
    never a device such as /dev/null, which a tool run as root may move aside and replace with a
    regular file."""
    if name == "rmlint":
        return ["rmlint", "-o", "json:" + os.path.join(folder, "rmlint.json"), "-T", "df", tree]
    return [name, "-r", "-q", tree]


def main() -> None:
    tree, bench, runs = sys.argv[1], os.path.abspath(sys.argv[2]), int(sys.argv[3])
    # --peers-once: rmlint and fdupes run in the first round only (tens of seconds each on a
    # million files); quillmere and jdupes, the pair the goals compare, run in every round.
    peers_once = "--peers-once" in sys.argv[4:]
    env = dict(os.environ, QUILLMERE_BENCH_TREE=tree)
    # min_time 0: exactly one iteration, so the peak memory is that of one scan.
    once = [bench, "--benchmark_filter=BM_FindDuplicatesOnce/", "--benchmark_min_time=0"]
    peers = [name for name in ("jdupes", "rmlint", "fdupes") if shutil.which(name) is not None]
    for name in ("jdupes", "rmlint", "fdupes"):
        if name not in peers:
            print(f"{name}: not installed, skipped")
    # QUILLMERE_BENCH_BASELINE: an earlier build of the bench binary, timed in the same rounds
    # (before ours), so that a change is measured before and after under the same load.
    baseline = os.environ.get("QUILLMERE_BENCH_BASELINE")
    baseline_once = [os.path.abspath(baseline)] + once[1:] if baseline else None
    samples = {name: [] for name in (["baseline"] if baseline else []) + ["quillmere"] + peers}
    load_before = os.getloadavg()[0]
    du_kernel = []
    # Round by round, so that load from elsewhere on the machine hits every tool alike.
    for round_number in range(runs):
        if shutil.which("du"):
            du_kernel.append(kernel_seconds(["du", "-sb", tree]))
        if baseline_once:
            samples["baseline"].append(timed(baseline_once, env))
        samples["quillmere"].append(timed(once, env))
        for name in peers:
            if peers_once and round_number > 0 and name != "jdupes":
                continue
            with tempfile.TemporaryDirectory(prefix="quillmere-bench-peer-") as folder:
                os.chdir(folder)  # rmlint writes its script into the working folder
                samples[name].append(timed(peer_command(name, tree, folder)))
    load_after = os.getloadavg()[0]
    rows = {name: (statistics.median(s[0] for s in runs_of), max(s[1] for s in runs_of))
            for name, runs_of in samples.items() if runs_of}
    for name in ("baseline", "quillmere", "jdupes"):
        if name in samples:
            print(f"{name} rounds: " + ", ".join(f"{wall:.2f} s" for wall, _ in samples[name]))
    print(f"load average {load_before:.1f} -> {load_after:.1f}")
    same_sets(tree, once, env)
    if baseline_once:
        same_groups_as_baseline(once, baseline_once, env)
    reference = rows.get("jdupes", rows["quillmere"])
    entries = count_entries(tree)
    cores = os.cpu_count() or 1
    floor = min(du_kernel) / cores if du_kernel else None
    print(f"{'tool':10} {'wall s':>8} {'× jdupes':>9} {'× floor':>8} {'peak MiB':>9}")
    for name, (wall, rss) in rows.items():
        above = f"{wall / floor:8.2f}" if floor else f"{'-':>8}"
        print(f"{name:10} {wall:8.3f} {wall / reference[0]:9.3f} {above} {rss / 1024:9.1f}", flush=True)
    if floor:
        print(f"floor: du's least kernel time {min(du_kernel) * 1e6 / max(entries, 1):.2f} µs/entry over {cores} "
              f"processors = {floor:.3f} s for {entries} entries (the walk alone)")
    cached = benchmark_json([bench, "--benchmark_filter=BM_FindDuplicatesCached/", "--benchmark_min_time=0",
                             "--benchmark_repetitions=" + str(runs)], env)
    rescan = statistics.median(b["real_time"] for b in cached) / 1000.0 if cached else None
    if rescan is not None:
        above = f", × floor {rescan / floor:.2f}" if floor else ""
        print(f"rescan     {rescan:8.3f}  × first scan {rescan / rows['quillmere'][0]:.3f}{above}")
    if shutil.which("b3sum"):
        hash_throughput(bench, env)


def read_sets(text):
    """Groups of paths separated by blank lines, as a set of frozensets."""
    sets, current = set(), []
    for line in text.splitlines() + [""]:
        if line:
            current.append(line)
        elif current:
            sets.add(frozenset(current))
            current = []
    return sets


def same_sets(tree, once, env):
    """One more scan writing its groups, compared with jdupes's sets."""
    if shutil.which("jdupes") is None:
        return
    with tempfile.NamedTemporaryFile(suffix=".groups") as out:
        subprocess.run(once, env=dict(env, QUILLMERE_BENCH_GROUPS_OUT=out.name), stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, check=False)
        ours = read_sets(open(out.name, encoding="utf-8", errors="surrogateescape").read())
    listed = subprocess.run(["jdupes", "-r", "-q", tree], stdout=subprocess.PIPE, check=False)
    theirs = read_sets(listed.stdout.decode("utf-8", "surrogateescape"))
    verdict = "the same" if ours == theirs else "DIFFERENT"
    print(f"groups: {len(ours)} against jdupes's {len(theirs)}, {verdict} sets"
          + ("" if ours == theirs else f" ({len(ours - theirs)} only ours, {len(theirs - ours)} only jdupes's)"))


def groups_file(once, env):
    """The groups one scan writes, as bytes."""
    with tempfile.NamedTemporaryFile(suffix=".groups") as out:
        subprocess.run(once, env=dict(env, QUILLMERE_BENCH_GROUPS_OUT=out.name), stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, check=False)
        return open(out.name, "rb").read()


def same_groups_as_baseline(once, baseline_once, env):
    """The groups of the baseline's scan and ours, byte for byte."""
    ours, theirs = groups_file(once, env), groups_file(baseline_once, env)
    verdict = "the same" if ours == theirs and ours else "DIFFERENT"
    groups = ours.count(b"\n\n")
    print(f"groups against the baseline: {verdict} ({groups} groups)")


def hash_throughput(bench, env):
    """One full-stage hash worker against b3sum on one thread, over the same
    512 MiB file read from the page cache."""
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "hash-input")
        with open(path, "wb") as out:
            for _ in range(512):
                out.write(os.urandom(2**20))
        size = os.path.getsize(path)
        subprocess.run(["cat", path], stdout=subprocess.DEVNULL, check=True)
        b3 = min(timed(["b3sum", "--num-threads", "1", "--no-mmap", path])[0] for _ in range(3))
        ours = benchmark_json([bench, "--benchmark_filter=BM_FullStageHashOneWorker/", "--benchmark_repetitions=3"],
                              dict(env, QUILLMERE_BENCH_HASH_FILE=path))
        if not ours:
            print("full-stage hashing: the benchmark failed")
            return
        rates = [b["bytes_per_second"] for b in ours]
        ours_rate = max(rates) / 2**20
        b3_rate = size / b3 / 2**20
        print(f"full-stage hashing, one worker: {ours_rate:.0f} MiB/s; b3sum, one thread: {b3_rate:.0f} MiB/s; "
              f"ratio {ours_rate / b3_rate:.2f}")

if __name__ == "__main__":
    main()
