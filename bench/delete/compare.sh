#!/bin/sh
# Deletes the same generated trees with our engine and with `rm -rf`, and
# prints the time ratio. Run from the repository root after a Release build:
#   cmake --preset release && cmake --build --preset release -j3
#   bench/delete/compare.sh
# QUILLMERE_BENCH_DIR chooses where the trees are built (default: the
# temporary folder); put it on the disk you care about.
set -eu
binary=${QUILLMERE_BENCH_BINARY:-build/release/bench/quillmere_bench}
out=$(mktemp)
trap 'rm -f "$out"' EXIT
"$binary" --benchmark_filter='BM_(PermanentDelete|RmRf)' --benchmark_repetitions=${REPETITIONS:-5} \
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
        t = rows.get(f"{ours}/{shape}/real_time")
        if rm and t:
            print(f"{ours:28} {shape:10} {t:8.2f} ms   rm -rf {rm:8.2f} ms   ratio {t / rm:5.2f}")
PY
