#!/bin/sh
# Deletes the same generated trees with our engine and with `rm -rf`, and
# prints the time ratio. Run from the repository root after a Release build:
#   cmake --preset release && cmake --build --preset release -j3
#   bench/delete/compare.sh
# QUILLMERE_BENCH_DIR chooses where the trees are built (default /tmp; each
# run in its own folder below quillmere-bench there); put it on the disk you
# care about.
set -eu
binary=${QUILLMERE_BENCH_BINARY:-build/release/bench/quillmere_bench}
out=$(mktemp)
trap 'rm -f "$out"' EXIT
"$binary" --benchmark_filter='BM_(PermanentDelete|RmRf)' --benchmark_enable_random_interleaving=true --benchmark_repetitions=${REPETITIONS:-5} \
  --benchmark_report_aggregates_only=true --benchmark_format=csv >"$out" 2>/dev/null
python3 - "$out" <<'PY'
import csv, sys
rows = {}
with open(sys.argv[1]) as f:
    lines = [l for l in f if l.startswith('"')]
for row in csv.reader(lines):
    name, real = row[0], row[2]
    if name.endswith("_median"):
        rows[name[: -len("_median")]] = float(real)
for shape in ("10000/0", "10000/100"):
    rm = rows.get(f"BM_RmRf/{shape}/real_time")
    for ours in ("BM_PermanentDeleteItem", "BM_PermanentDeleteContents"):
        for journal in ("0", "1"):
            t = rows.get(f"{ours}/{shape}/{journal}/real_time")
            label = "journal" if journal == "1" else "no journal"
            if rm and t:
                print(f"{ours:28} {shape:10} {label:10} {t:8.2f} ms   rm -rf {rm:8.2f} ms   ratio {t / rm:5.2f}")
plain = rows.get("BM_PermanentDeleteFile/0/real_time")
noted = rows.get("BM_PermanentDeleteFile/1/real_time")
if plain and noted:
    print(f"one small file: no journal {plain:8.1f} us   journal {noted:8.1f} us   added {noted - plain:8.1f} us")
PY
