#!/usr/bin/env bash
# Counting the browsing history of a generated 200 MB History database on a
# snapshot (BM_CountHistoryOnSnapshot: copy, open, probe the layout, count)
# against `sqlite3 FILE 'select count(*) from urls'` and the same CLI counting
# what the scan counts (`visits`), side by side in one run on a warm cache.
# Needs the release build (cmake --preset release && cmake --build --preset
# release --target quillmere_bench).
#
# QUILLMERE_BENCH_DIR sets where the database is kept between runs (default
# /tmp); QUILLMERE_BENCH_RUNS the number of timed runs per tool (default 5).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/../.." && pwd)"
bench_binary="${QUILLMERE_BENCH_BINARY:-$root/build/release/bench/quillmere_bench}"
[[ -x "$bench_binary" ]] || { echo "build the release preset first: $bench_binary is missing" >&2; exit 1; }
command -v sqlite3 >/dev/null || { echo "sqlite3 is not installed" >&2; exit 1; }

history="${QUILLMERE_BENCH_DIR:-/tmp}/quillmere-privacy-bench/History"
mkdir -p "$(dirname "$history")"
echo "== generating $history (about 200 MB, kept between runs)"
python3 "$here/generate_history.py" "$history" 200
ls -l "$history"
runs="${QUILLMERE_BENCH_RUNS:-5}"
cat "$history" >/dev/null  # warm the cache

median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
time_ms() {
  local start end
  start=$(date +%s%N)
  "$@" >/dev/null
  end=$(date +%s%N)
  echo $(((end - start) / 1000000))
}

urls=$(for _ in $(seq "$runs"); do time_ms sqlite3 "$history" 'select count(*) from urls'; done | median)
visits=$(for _ in $(seq "$runs"); do time_ms sqlite3 "$history" 'select count(*) from visits'; done | median)
count_once=(env QUILLMERE_BENCH_HISTORY="$history" "$bench_binary" --benchmark_filter='^BM_CountHistoryOnSnapshot/'
  --benchmark_min_time=0)
# A run that did not count (no match, or the count failed) must not be timed as one that did.
"${count_once[@]}" 2>&1 | grep -q 'BM_CountHistoryOnSnapshot/real_time.*rows=' || {
  echo "the snapshot count did not run:" >&2
  "${count_once[@]}" >&2
  exit 1
}
ours=$(for _ in $(seq "$runs"); do time_ms "${count_once[@]}"; done | median)
# What the bench process costs before any count, for reading the figure above.
idle=$(for _ in $(seq "$runs"); do time_ms "$bench_binary" --benchmark_filter=NONE; done | median)

echo "rows: urls $(sqlite3 "$history" 'select count(*) from urls'), visits $(sqlite3 "$history" 'select count(*) from visits')"
printf '%-44s %8s ms\n' "sqlite3 'select count(*) from urls'" "$urls" "sqlite3 'select count(*) from visits'" "$visits" \
  "snapshot count (whole bench process)" "$ours" "bench process without a count" "$idle"
awk -v o="$ours" -v i="$idle" -v u="$urls" -v v="$visits" 'BEGIN {
  printf "ratio to the urls count:   %.2fx whole process, %.2fx without the bench process start (goal <= 1.5x)\n", o / u, (o - i) / u
  printf "ratio to the visits count: %.2fx whole process, %.2fx without the bench process start\n", o / v, (o - i) / v
}'
