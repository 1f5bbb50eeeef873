#!/usr/bin/env bash
# Side-by-side run of the duplicate finder against the duplicate finders a
# user would pick instead (jdupes, rmlint, fdupes; each skipped when missing;
# they come with scripts/setup). Needs the release build
# (cmake --preset release && cmake --build --preset release --target quillmere_bench).
#
#   bench/duplicates/compare.sh           the 200,000-file tree of bench/analysis
#   bench/duplicates/compare.sh --large   a few hundred files of 10 to 500 MiB
#   bench/duplicates/compare.sh --realistic [COUNT]   COUNT (200,000) mostly distinct small files,
#                                         one in ten a copy, two levels of folders
#                                         (QUILLMERE_BENCH_HARD_LINKS=N: every N-th file a second name)
#
# QUILLMERE_BENCH_DIR sets where the trees are generated (default /tmp);
# QUILLMERE_BENCH_RUNS the number of timed runs per tool (default 3);
# QUILLMERE_BENCH_SMALL=1 keeps the default tree's files below one block.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/../.." && pwd)"
bench_binary="${QUILLMERE_BENCH_BINARY:-$root/build/release/bench/quillmere_bench}"
[[ -x "$bench_binary" ]] || { echo "build the release preset first: $bench_binary is missing" >&2; exit 1; }

if [[ "${1:-}" == "--realistic" ]]; then
  count="${2:-200000}"
  folders=$((count / 100))
  # QUILLMERE_BENCH_HARD_LINKS=N: every N-th file has a second name, read again by the identity workers.
  links="${QUILLMERE_BENCH_HARD_LINKS:-}"
  tree="${QUILLMERE_BENCH_DIR:-/tmp}/quillmere-duplicates-realistic-$count${links:+-links-$links}"
  mkdir -p "$tree"
  echo "== generating $count files like a home or source tree in $folders folders under $tree (kept between runs)"
  python3 "$here/generate_realistic.py" "$tree" "$count" "$folders" ${links:+"$links"}
elif [[ "${1:-}" == "--large" ]]; then
  count="${QUILLMERE_BENCH_LARGE_COUNT:-300}"
  tree="${QUILLMERE_BENCH_DIR:-/tmp}/quillmere-duplicates-large-$count"
  echo "== generating $count large files under $tree (kept between runs)"
  python3 "$here/generate_large.py" "$tree" "$count"
else
  # QUILLMERE_BENCH_SMALL=1: the same tree with every file below one block
  # (about 0.8 GB on disk instead of 2.9 GB); the sets and the per-file
  # memory are the same.
  small=()
  [[ "${QUILLMERE_BENCH_SMALL:-0}" == 1 ]] && small=(--small)
  tree="${QUILLMERE_BENCH_DIR:-/tmp}/quillmere-analysis-tree-200000${small:+-small}"
  mkdir -p "$tree"
  echo "== generating 200000 files in 10000 folders under $tree (kept between runs)"
  python3 "$root/bench/analysis/generate_tree.py" "$tree" 200000 10000 "${small[@]}"
fi
cat "$(find "$tree" -type f | head -1)" >/dev/null
find "$tree" -type f -print0 | xargs -0 cat >/dev/null  # warm the caches

python3 "$here/compare.py" "$tree" "$bench_binary" "${QUILLMERE_BENCH_RUNS:-3}" ${QUILLMERE_BENCH_PEERS_ONCE:+--peers-once}
