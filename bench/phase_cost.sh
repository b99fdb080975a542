#!/usr/bin/env bash
# What a phase of the scan costs: qm scan of a million files in 10,000
# folders (gen_library.py folders: two places, a quarter of the folders the
# other place's renamed copies) against the same scan by qm as of a revision
# without that phase. Warm, rounds in alternating order, each with a new data
# folder; prints the medians of wall time and peak memory and their ratios.
#   bench/phase_cost.sh first [BUILD_DIR] [BASE_REV] [ROUNDS]
#       a first scan: the whole-folder phase (base 25909f9; targets: wall at
#       most 1.05, peak memory at most 1.10)
#   bench/phase_cost.sh again [BUILD_DIR] [BASE_REV] [ROUNDS]
#       the scan after a first one into the same folder, which compares with
#       it (base 63190cf; target: wall at most 1.05); the first is not timed
#   QM_BENCH_DATA (default /tmp/quillmoor-bench), QM_BENCH_FILES (default 1000000)
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
mode="${1:-first}"
case "$mode" in
  first) default_base=25909f9 ;;  # the last revision before the folder phase
  again) default_base=63190cf ;;  # the last revision before the comparison with the last scan
  *) echo "phase_cost: the mode is first or again, not $mode" >&2; exit 2 ;;
esac
build="${2:-$here/build}"
base_rev="${3:-$default_base}"
rounds="${4:-3}"
data="${QM_BENCH_DATA:-/tmp/quillmoor-bench}"
files="${QM_BENCH_FILES:-1000000}"
set_dir="$data/folders-$files"

cmake -S "$here" -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --target qm >/dev/null
base_tree="/tmp/qm-folders-base-$base_rev"
if [ ! -x "$base_tree/build/qm" ]; then
  git -C "$here" worktree add -f "$base_tree" "$base_rev" >/dev/null 2>&1 || [ -d "$base_tree" ]
  cmake -S "$base_tree" -B "$base_tree/build" -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$base_tree/build" --target qm >/dev/null
fi
if [ ! -f "$set_dir/manifest.json" ]; then
  rm -rf "$set_dir.part"
  python3 "$here/bench/gen_library.py" folders "$set_dir.part" --files "$files" >/dev/null
  mv "$set_dir.part" "$set_dir"
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# One timed scan: "WALL_SECONDS PEAK_KB", with an empty data folder; in mode
# again, after an untimed first scan by the same qm.
one() {
  rm -rf "$work/data" "$work/out"
  mkdir -p "$work/data" "$work/out"
  if [ "$mode" = again ]; then
    XDG_DATA_HOME="$work/data" "$1" scan --quiet --out "$work/out" "$set_dir/Pictures" "$set_dir/Backup" >/dev/null
  fi
  XDG_DATA_HOME="$work/data" /usr/bin/time -f '%e %M' -o "$work/time" \
    "$1" scan --quiet --out "$work/out" "$set_dir/Pictures" "$set_dir/Backup" >/dev/null
  cat "$work/time"
}
one "$build/qm" >/dev/null  # warms the page cache
: >"$work/now"
: >"$work/base"
for ((i = 0; i < rounds; i++)); do
  if ((i % 2)); then one "$base_tree/build/qm" >>"$work/base"; one "$build/qm" >>"$work/now"
  else one "$build/qm" >>"$work/now"; one "$base_tree/build/qm" >>"$work/base"; fi
done
median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
now_wall=$(cut -d' ' -f1 "$work/now" | median) base_wall=$(cut -d' ' -f1 "$work/base" | median)
now_mem=$(cut -d' ' -f2 "$work/now" | median) base_mem=$(cut -d' ' -f2 "$work/base" | median)
awk -v mode="$mode" -v nw="$now_wall" -v bw="$base_wall" -v nm="$now_mem" -v bm="$base_mem" -v n="$files" -v r="$rounds" -v rev="$base_rev" 'BEGIN {
  printf "%s scan, files       %d, %d warm rounds each\n", mode, n, r
  printf "wall, now                  %.2f s\n", nw
  printf "wall, as of %-14s %.2f s\n", rev, bw
  printf "wall ratio                 %.3f (target <= 1.05)\n", nw / bw
  printf "peak, now                  %.1f MB\n", nm / 1024
  printf "peak, as of %-14s %.1f MB\n", rev, bm / 1024
  printf "peak ratio                 %.3f%s\n", nm / bm, mode == "first" ? " (target <= 1.10)" : ""
  exit (nw / bw <= 1.05 && (mode != "first" || nm / bm <= 1.10) ? 0 : 1)
}'
