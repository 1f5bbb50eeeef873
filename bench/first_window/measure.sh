#!/usr/bin/env bash
# Times `scripts/run` on a fresh clone with an empty compiler cache, up to the program's first
# window (served in browser mode, so no display is needed): the wait of a new user.
#   bench/first_window/measure.sh [commit]   (default HEAD of this checkout)
# Prints the wall time, the CPU time (user + sys of every child) and the load before and after.
set -euo pipefail
source_root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
commit="${1:-HEAD}"
work=$(mktemp -d /tmp/quillmere-first-window.XXXXXX)
program_pid=""
cleanup() {
  [[ -n "$program_pid" ]] && kill "$program_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

git clone --quiet --no-local "$source_root" "$work/clone"
git -C "$work/clone" checkout --quiet "$(git -C "$source_root" rev-parse "$commit")"
mkdir -p "$work/ccache" "$work/home/data" "$work/home/config" "$work/home/cache" "$work/home/runtime"
chmod 700 "$work/home/runtime"

echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"
started=$EPOCHREALTIME
# The program runs in browser mode with its own folders; its ready line is the first window.
(
  export CCACHE_DIR="$work/ccache" QUILLMERE_BROWSER_MODE=1
  export XDG_DATA_HOME="$work/home/data" XDG_CONFIG_HOME="$work/home/config"
  export XDG_CACHE_HOME="$work/home/cache" XDG_RUNTIME_DIR="$work/home/runtime"
  exec "$work/clone/scripts/run"
) >"$work/out" 2>"$work/err" &
program_pid=$!
until grep -q '^browser_mode_ready' "$work/out" 2>/dev/null; do
  if ! kill -0 "$program_pid" 2>/dev/null; then
    echo "scripts/run ended before the first window:" >&2
    tail -20 "$work/err" >&2
    exit 1
  fi
  sleep 0.2
done
wall=$(awk -v a="$started" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.1f", b - a }')
kill "$program_pid"
wait "$program_pid" 2>/dev/null || true
program_pid=""
# The second line of `times`: user and sys of every finished child (the run and all it started).
echo "first window: ${wall} s wall"
times
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
