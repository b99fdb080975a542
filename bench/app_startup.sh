#!/usr/bin/env bash
# Time from starting quillmoor-app to its page painted on the screen, under a
# virtual display: the screen is sampled until a point of the main pane shows
# the page's background colour. Prints each run and the median, in seconds.
#   bench/app_startup.sh [BUILD_DIR] [RUNS]
# Needs xvfb and ImageMagick's `import`.
set -uo pipefail
build="${1:-$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/build}"
runs="${2:-7}"
app="$build/quillmoor-app"
[ -x "$app" ] || { echo "no $app: build the quillmoor-app target first" >&2; exit 2; }
command -v import >/dev/null || { echo "needs ImageMagick's import (apt-get install imagemagick)" >&2; exit 2; }

if [ -z "${QM_UNDER_DISPLAY:-}" ]; then
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  QM_UNDER_DISPLAY=1 QM_WORK="$work" HOME="$work" XDG_DATA_HOME="$work/data" \
    XDG_CACHE_HOME="$work/cache" XDG_CONFIG_HOME="$work/config" \
    DBUS_SESSION_BUS_ADDRESS="unix:path=$work/no-bus" \
    xvfb-run -a -s "-screen 0 1400x1000x24" bash "${BASH_SOURCE[0]}" "$build" "$runs"
  exit $?
fi

# The window opens centred at 1080 x 780; this point lies in the main pane,
# whose light background is #f5f2f0.
x=$(( (1400 - 1080) / 2 + 700 )); y=$(( (1000 - 780) / 2 + 600 ))
painted() {
  import -window root -crop "1x1+$x+$y" -depth 8 txt:- 2>/dev/null | grep -qi '#F5F2F0'
}

times=()
for ((i = 0; i < runs; i++)); do
  start=$(date +%s.%N)
  "$app" >/dev/null 2>&1 &
  pid=$!
  ok=0
  for ((t = 0; t < 600; t++)); do
    if painted; then ok=1; break; fi
    sleep 0.01
  done
  end=$(date +%s.%N)
  kill "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
  sleep 0.5
  [ "$ok" -eq 1 ] || { echo "run $((i + 1)): the page was not painted within the time allowed" >&2; continue; }
  t=$(echo "$end - $start" | bc -l)
  times+=("$t")
  printf 'run %d: %.2f s\n' "$((i + 1))" "$t"
done
[ "${#times[@]}" -gt 0 ] || exit 1
median=$(printf '%s\n' "${times[@]}" | sort -n | awk '{ a[NR] = $1 } END { print (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2 }')
printf 'start to painted page: median %.2f s over %d runs\n' "$median" "${#times[@]}"
