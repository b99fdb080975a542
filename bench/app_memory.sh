#!/usr/bin/env bash
# Memory of the window's web process once the results of the generated photo
# library are shown and the thumbnails of the tiles in view have loaded: its
# peak (VmHWM) and current (VmRSS) size, and the slowest answer of the page to
# a script polled every 100 ms meanwhile. Drives the real window under a
# virtual display through tests/app/webdriver.sh.
#   bench/app_memory.sh [BUILD_DIR] [LIBRARY_DIR]
# Without LIBRARY_DIR the quick library of bench/run is used, from
# $QM_BENCH_DATA (default /tmp/quillmoor-bench), and made there when missing.
set -uo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
build="$(realpath -m "${1:-$here/../build}")"
app="$build/quillmoor-app"
[ -x "$app" ] || { echo "no $app: build the quillmoor-app target first" >&2; exit 2; }

if [ -n "${2:-}" ]; then
  library="$(realpath "$2")" || exit 2
else
  # Through bench/run's own code, so that its stamp and this one's agree.
  library=$(python3 - "$here/run" "${QM_BENCH_DATA:-/tmp/quillmoor-bench}" <<'MAKE'
import importlib.machinery, importlib.util, sys
loader = importlib.machinery.SourceFileLoader("bench_run", sys.argv[1])
run = importlib.util.module_from_spec(importlib.util.spec_from_loader("bench_run", loader))
loader.exec_module(run)
files = 20_000
params = {"kind": "library", "seed": 20240601, "files": files, "bytes": files * 20_000, "backup_share": 0.4}
print(run.generated(sys.argv[2], f"library-{files}", params)[0])
MAKE
  ) || exit 2
fi
[ -f "$library/manifest.json" ] || { echo "no manifest.json in $library: not a generated library" >&2; exit 2; }

QM_APP="$app" exec bash "$here/../tests/app/webdriver.sh" "$here/app_memory.py" "$library"
