#!/usr/bin/env bash
# Times catalogue::write of 1,000,000 file rows against the sqlite3 shell's
# .import of the same rows into the same schema in one transaction, and prints
# the ratio of the medians (the target is 1.3 at most).
#   bench/catalogue_bench.sh [BUILD_DIR]     QM_BENCH_FILES=N changes the row count
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-$here/build}"
command -v sqlite3 >/dev/null || { echo "catalogue_bench: sqlite3 is not installed" >&2; exit 1; }
cmake -S "$here" -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --target catalogue_bench >/dev/null

out=$("$build/bench/catalogue_bench" --benchmark_format=csv --benchmark_enable_random_interleaving=true 2>/dev/null)
median() { printf '%s\n' "$out" | awk -F, -v n="\"$1/" 'index($1, n) == 1 && $1 ~ /_median"$/ { print $3 }'; }
write_ms=$(median BM_CatalogueWrite)
import_ms=$(median BM_Sqlite3Import)
[ -n "$write_ms" ] && [ -n "$import_ms" ] || { printf '%s\n' "$out" >&2; exit 1; }
awk -v w="$write_ms" -v i="$import_ms" -v n="${QM_BENCH_FILES:-1000000}" 'BEGIN {
  printf "rows                   %d\n", n
  printf "catalogue::write       %.0f ms\n", w
  printf "sqlite3 .import        %.0f ms\n", i
  printf "ratio                  %.2f (target <= 1.30)\n", w / i
  exit (w / i <= 1.3 ? 0 : 1)
}'
