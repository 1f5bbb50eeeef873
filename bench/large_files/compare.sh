#!/usr/bin/env bash
# A complete large-file scan (files of at least 50 MiB) against
# `find ROOT -xdev -type f -size +51200k` and against our own disk analysis of
# the same tree. Needs the release build (cmake --preset release && cmake
# --build --preset release).
#
#   bench/large_files/compare.sh            200,000 files in 10,000 folders
#   bench/large_files/compare.sh --large    1,000,000 files in 50,000 folders
#
# The trees are bench/analysis's, with a few large files added; they are kept
# between runs. QUILLMERE_BENCH_DIR sets where (default /tmp);
# QUILLMERE_BENCH_RUNS the number of timed runs per tool (default 5).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/../.." && pwd)"
bench_binary="$root/build/release/bench/quillmere_bench"
[[ -x "$bench_binary" ]] || { echo "build the release preset first: $bench_binary is missing" >&2; exit 1; }
command -v fallocate >/dev/null || { echo "fallocate is not installed (util-linux)" >&2; exit 1; }

files=200000 folders=10000
if [[ "${1:-}" == "--large" ]]; then files=1000000 folders=50000; fi
tree="${QUILLMERE_BENCH_DIR:-/tmp}/quillmere-large-files-tree-$files"
mkdir -p "$tree"
echo "== generating $files files in $folders folders under $tree (kept between runs)"
python3 "$root/bench/analysis/generate_tree.py" "$tree" "$files" "$folders"
# Something to find: a few files with real blocks above and just below the floor.
for wanted in top000/movie.mkv:120M top010/disk.img:64M top042/model.gguf:51M top077/almost.bin:49M; do
  file="$tree/${wanted%%:*}"
  [[ -e "$file" ]] || fallocate -l "${wanted##*:}" "$file"
done
find "$tree" -xdev -type f -size +51200k >/dev/null  # warm the caches

python3 "$here/compare.py" "$tree" "$bench_binary" "${QUILLMERE_BENCH_RUNS:-5}"
