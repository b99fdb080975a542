#!/usr/bin/env bash
# qm hash against b3sum on one thread without mmap, on a 1 GiB file in the page
# cache: median wall time of several runs each, and our speed as a share of b3sum's.
# Usage: bench/hash_vs_b3sum.sh [RUNS]   (QM names the qm binary; default build/qm)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
QM=${QM:-$root/build/qm}
runs=${1:-7}
[ -x "$QM" ] || { echo "no qm binary at $QM (build it, or set QM)" >&2; exit 1; }
command -v b3sum >/dev/null || { echo "b3sum is not installed" >&2; exit 1; }

file=$(mktemp /tmp/qm-hash-vs-b3sum-XXXXXX)
trap 'rm -f "$file"' EXIT
head -c $((1 << 30)) /dev/urandom > "$file"
cat "$file" > /dev/null  # warm the page cache

# Wall and CPU (user + system) seconds of one run; output discarded. CPU time
# stays honest when other work shares the machine.
TIMEFORMAT='%R %U %S'
timed() { { time "$@" > /dev/null; } 2>&1 | awk '{ printf "%.3f %.3f\n", $1, $2 + $3 }'; }

[ "$("$QM" hash "$file" | cut -c1-64)" = "$(b3sum --no-names "$file")" ] || { echo "qm hash and b3sum disagree" >&2; exit 1; }

wall_q=() wall_b=() cpu_q=() cpu_b=()
for ((i = 0; i < runs; i++)); do  # interleaved, so a busy moment hurts both alike
  read -r w c < <(timed "$QM" hash "$file"); wall_q+=("$w"); cpu_q+=("$c")
  read -r w c < <(timed b3sum --no-mmap --num-threads 1 "$file"); wall_b+=("$w"); cpu_b+=("$c")
done
med() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

awk -v wq="$(med "${wall_q[@]}")" -v wb="$(med "${wall_b[@]}")" \
    -v cq="$(med "${cpu_q[@]}")" -v cb="$(med "${cpu_b[@]}")" -v n="$runs" 'BEGIN {
  gib = 1073741824 / 1e9
  printf "1 GiB in the page cache, median of %d runs\n", n
  printf "%-32s %9s %11s %9s\n", "", "wall", "speed", "cpu"
  printf "%-32s %7.3f s %6.2f GB/s %7.3f s\n", "qm hash", wq, gib / wq, cq
  printf "%-32s %7.3f s %6.2f GB/s %7.3f s\n", "b3sum --no-mmap --num-threads 1", wb, gib / wb, cb
  printf "%-32s wall %.3f, cpu %.3f\n", "qm speed / b3sum speed:", wb / wq, cb / cq
}'
