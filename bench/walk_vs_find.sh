#!/usr/bin/env bash
# Times qm::walk over a generated tree of 100,000 files (nested folders, made
# once in /tmp, deterministic) against
#   find TREE -type f -printf '%s %p\n' >/dev/null
# with a warm cache, the runs of the two interleaved, and prints the medians
# and their ratio (the target is 1.00 at most: the walk at least as fast as
# find). Each walk runs in a fresh process, as a scan's walk does, and is
# timed from the call to its return; find is timed as its whole process.
#   bench/walk_vs_find.sh [BUILD_DIR]     QM_BENCH_FILES=N changes the file count
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-$here/build}"
files="${QM_BENCH_FILES:-100000}"
command -v find >/dev/null || { echo "walk_vs_find: find is not installed" >&2; exit 1; }
cmake -S "$here" -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --target walk_bench >/dev/null

export QM_BENCH_FILES="$files"
tree="/tmp/qm-walk-tree-$files"
# Make the tree (first run only), then warm the cache.
"$build/bench/walk_bench" --benchmark_filter=NONE >/dev/null 2>&1 || true
[ -f "$tree.done" ] || { echo "walk_vs_find: the tree $tree was not made" >&2; exit 1; }
find "$tree" -type f -printf '%s %p\n' >/dev/null
listed=$(find "$tree" -type f | wc -l)
walked=$("$build/bench/walk_bench" --walk-once "$tree" | cut -d' ' -f1)
[ "$walked" = "$listed" ] || { echo "walk_vs_find: the walk lists $walked files, find $listed" >&2; exit 1; }

out=$("$build/bench/walk_bench" --benchmark_format=csv --benchmark_enable_random_interleaving=true \
      --benchmark_report_aggregates_only=true 2>/dev/null)
field() {  # benchmark, aggregate, column (a number, or a counter's name)
  printf '%s\n' "$out" | awk -F, -v n="\"$1/iterations:1/repeats:11/$2\"" -v c="$3" '
    NR == 1 { for (i = 1; i <= NF; i++) col[$i] = i }
    $1 == n { print (c ~ /^[0-9]+$/ ? $c : $(col["\"" c "\""])) }'
}
walk_ms=$(field BM_WalkProcess manual_time_median 3)
walk_process=$(field BM_WalkProcess manual_time_median process_ms)
repeat_ms=$(field BM_Walk real_time_median 3)
find_ms=$(field BM_Find real_time_median 3)
[ -n "$walk_ms" ] && [ -n "$find_ms" ] || { printf '%s\n' "$out" >&2; exit 1; }
awk -v w="$walk_ms" -v wp="$walk_process" -v r="$repeat_ms" -v f="$find_ms" -v n="$listed" 'BEGIN {
  printf "files                        %d\n", n
  printf "qm::walk, fresh process      %.0f ms (whole process %.0f ms)\n", w, wp
  printf "qm::walk, repeated in one    %.0f ms\n", r
  printf "find -type f -printf         %.0f ms\n", f
  printf "ratio walk / find            %.2f (target <= 1.00; medians of 11 runs)\n", w / f
  exit (w / f <= 1.0 ? 0 : 1)
}'
