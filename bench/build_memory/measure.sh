#!/usr/bin/env bash
# Peak resident memory of a build's heaviest steps: reruns the compiles of the largest objects of a
# built tree, and the links of its largest programs, each under /usr/bin/time with the compiler
# cache off and no build slot, and prints each step's peak (MiB) and wall seconds, highest first.
# The build slots (scripts/lib/compile-slot) are sized from these peaks.
#   bench/build_memory/measure.sh PRESET [OBJECTS] [LINKS] [PARALLEL]
#   (defaults: 12 objects, 3 links, 4 steps at once; the preset must be built)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
preset=${1:?usage: measure.sh PRESET [OBJECTS] [LINKS] [PARALLEL]}
objects=${2:-12}
links=${3:-3}
parallel=${4:-4}
build="$root/build/$preset"
[[ -f "$build/build.ninja" ]] || { echo "measure: $build is not configured" >&2; exit 2; }
work=$(mktemp -d /tmp/quillmere-build-memory.XXXXXX)
trap 'rm -rf "$work"' EXIT

# The step's command without the slot and the cache in front, writing its output into $work.
plain_command() {
  ninja -C "$build" -t commands "$1" | tail -1 |
    sed -E 's#^.*compile-slot (env ([A-Z_]+=[^ ]* )*)?##; s#^[^ ]*ccache ##' |
    sed -E "s# -o [^ ]+# -o $work/$(basename "$1")#; s# -MD -MT [^ ]+ -MF [^ ]+##"
}

mapfile -t steps < <(
  cd "$build"
  find . -name '*.o' -printf '%s %P\n' | sort -rn | awk -v n="$objects" 'NR <= n { print $2 }'
  find . -type f -perm -u+x -not -name '*.so' -not -path './CMakeFiles/*' -printf '%s %P\n' |
    sort -rn | awk -v n="$links" 'NR <= n { print $2 }'
)
i=0
for step in "${steps[@]}"; do
  command=$(plain_command "$step")
  (cd "$build" && CCACHE_DISABLE=1 /usr/bin/time -o "$work/$i.time" -f "%M %e $step" bash -c "$command" \
    >"$work/$i.out" 2>&1 || echo "measure: $step failed: $(tail -3 "$work/$i.out")" >&2) &
  i=$((i + 1))
  while (( $(jobs -rp | wc -l) >= parallel )); do wait -n || true; done
done
wait
echo "peak MiB  wall s  step ($preset)"
cat "$work"/*.time | awk '{ printf "%8.0f %7.1f  %s\n", $1 / 1024, $2, $3 }' | sort -rn
