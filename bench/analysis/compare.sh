#!/usr/bin/env bash
# Side-by-side run of the disk analysis against the tools a user would pick
# instead. Needs the release build (cmake --preset release && cmake --build
# --preset release) and the bench-only tools: apt-get install gdu ncdu.
#
#   bench/analysis/compare.sh            200,000 files in 10,000 folders
#   bench/analysis/compare.sh --large    1,000,000 files in 50,000 folders
#
# QUILLMERE_BENCH_DIR sets where the trees are generated (default /tmp);
# QUILLMERE_BENCH_RUNS the number of timed runs per tool (default 5).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/../.." && pwd)"
bench_binary="$root/build/release/bench/quillmere_bench"
[[ -x "$bench_binary" ]] || { echo "build the release preset first: $bench_binary is missing" >&2; exit 1; }
for tool in gdu ncdu du; do
  command -v "$tool" >/dev/null || { echo "$tool is not installed (apt-get install gdu ncdu)" >&2; exit 1; }
done

files=200000 folders=10000
if [[ "${1:-}" == "--large" ]]; then files=1000000 folders=50000; fi
tree="${QUILLMERE_BENCH_DIR:-/tmp}/quillmere-analysis-tree-$files"
mkdir -p "$tree"
echo "== generating $files files in $folders folders under $tree (kept between runs)"
python3 "$here/generate_tree.py" "$tree" "$files" "$folders"
du -sb "$tree" >/dev/null  # warm the caches

python3 "$here/compare.py" "$tree" "$bench_binary" "${QUILLMERE_BENCH_RUNS:-5}"
