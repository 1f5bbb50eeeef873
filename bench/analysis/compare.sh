#!/usr/bin/env bash
# Side-by-side run of the disk analysis against the tools a user would pick
# instead. Needs the release build of the one-shot analysis and of the
# benchmarks (cmake --preset release && ninja -C build/release -j3
# quillmere_analysis_once quillmere_bench); scripts/setup installs the bench
# tools (gdu, ncdu), and a missing tool is skipped.
#
#   bench/analysis/compare.sh            1,000,000 small files in 50,000 folders
#   bench/analysis/compare.sh --medium   200,000 files in 10,000 folders
#   bench/analysis/compare.sh --deep     1,000,000 files in 50,000 folders, each
#                                        under a randomly chosen earlier one, 90 % empty
#
# Both trees are measured warm and, when run as root, cold (the page cache is
# dropped before every run; without root the cold mode says so and is skipped).
#
# QUILLMERE_BENCH_DIR sets where the trees are generated (default /tmp);
# QUILLMERE_BENCH_RUNS the number of timed runs per tool (default 5).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/../.." && pwd)"
program="$root/build/release/bench/analysis/quillmere_analysis_once"
bench_binary="$root/build/release/bench/quillmere_bench"
for built in "$program" "$bench_binary"; do
  [[ -x "$built" ]] || { echo "build the release preset first: $built is missing" >&2; exit 1; }
done

files=1000000 folders=50000 sizes=--small
shape=
if [[ "${1:-}" == "--medium" ]]; then files=200000 folders=10000 sizes=; fi
if [[ "${1:-}" == "--deep" ]]; then shape=--deep; fi
tree="${QUILLMERE_BENCH_DIR:-/tmp}/quillmere-analysis-tree-$files${sizes:+-small}${shape:+-deep}"
mkdir -p "$tree"
echo "== generating $files files in $folders folders under $tree (kept between runs)"
python3 "$here/generate_tree.py" "$tree" "$files" "$folders" $sizes $shape

python3 "$here/compare.py" "$tree" "$program" "${QUILLMERE_BENCH_RUNS:-5}" --cold --bench-binary="$bench_binary"
