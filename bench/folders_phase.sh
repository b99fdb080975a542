#!/usr/bin/env bash
# What finding whole folders costs a whole scan: qm scan of a million files in
# 10,000 folders (gen_library.py folders: two places, a quarter of the folders
# the other place's renamed copies) against the same scan by qm as of a
# revision without the folder phase. Warm, rounds in alternating order, each
# with a new data folder; prints the medians of wall time and peak memory and
# their ratios (targets: at most 1.05 and 1.10).
#   bench/folders_phase.sh [BUILD_DIR] [BASE_REV] [ROUNDS]
#   QM_BENCH_DATA (default /tmp/quillmoor-bench), QM_BENCH_FILES (default 1000000)
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-$here/build}"
base_rev="${2:-25909f9}"  # the last revision before the folder phase
rounds="${3:-3}"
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
# One scan: "WALL_SECONDS PEAK_KB" of a first scan with an empty data folder.
one() {
  rm -rf "$work/data" "$work/out"
  mkdir -p "$work/data" "$work/out"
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
awk -v nw="$now_wall" -v bw="$base_wall" -v nm="$now_mem" -v bm="$base_mem" -v n="$files" -v r="$rounds" -v rev="$base_rev" 'BEGIN {
  printf "files                      %d, %d warm rounds each\n", n, r
  printf "wall, with whole folders   %.2f s\n", nw
  printf "wall, as of %-14s %.2f s\n", rev, bw
  printf "wall ratio                 %.3f (target <= 1.05)\n", nw / bw
  printf "peak, with whole folders   %.1f MB\n", nm / 1024
  printf "peak, as of %-14s %.1f MB\n", rev, bm / 1024
  printf "peak ratio                 %.3f (target <= 1.10)\n", nm / bm
  exit (nw / bw <= 1.05 && nm / bm <= 1.10 ? 0 : 1)
}'
