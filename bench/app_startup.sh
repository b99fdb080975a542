#!/usr/bin/env bash
# Time from starting quillmoor-app to its page painted on the screen, under a
# virtual display: one point of the main pane is read from the screen until it
# shows the page's background colour. Prints each run and the median, in seconds.
#   bench/app_startup.sh [BUILD_DIR] [RUNS]
# Needs xvfb and python3. The point is read through Xlib from one small process
# that sleeps 5 ms between reads, so the probe takes next to no processor time
# from the start-up it measures.
set -uo pipefail
build="${1:-$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/build}"
runs="${2:-7}"
app="$build/quillmoor-app"
[ -x "$app" ] || { echo "no $app: build the quillmoor-app target first" >&2; exit 2; }

if [ -z "${QM_UNDER_DISPLAY:-}" ]; then
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  QM_UNDER_DISPLAY=1 HOME="$work" XDG_DATA_HOME="$work/data" \
    XDG_CACHE_HOME="$work/cache" XDG_CONFIG_HOME="$work/config" \
    DBUS_SESSION_BUS_ADDRESS="unix:path=$work/no-bus" \
    xvfb-run -a -s "-screen 0 1400x1000x24" bash "${BASH_SOURCE[0]}" "$build" "$runs"
  exit $?
fi

exec python3 - "$app" "$runs" <<'PROBE'
import ctypes, statistics, subprocess, sys, time

app, runs = sys.argv[1], int(sys.argv[2])
x11 = ctypes.CDLL("libX11.so.6")
x11.XOpenDisplay.restype = ctypes.c_void_p
x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
x11.XDefaultRootWindow.restype = ctypes.c_ulong
x11.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
x11.XGetImage.restype = ctypes.c_void_p
x11.XGetImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int,
                          ctypes.c_uint, ctypes.c_uint, ctypes.c_ulong, ctypes.c_int]
x11.XGetPixel.restype = ctypes.c_ulong
x11.XGetPixel.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int]
x11.XDestroyImage.argtypes = [ctypes.c_void_p]
display = x11.XOpenDisplay(None)
root = x11.XDefaultRootWindow(display)

# The window opens centred at 1080 x 780; this point lies in the main pane,
# whose light background is #f5f2f0.
X, Y = (1400 - 1080) // 2 + 700, (1000 - 780) // 2 + 600
def pixel():
    image = x11.XGetImage(display, root, X, Y, 1, 1, 0xFFFFFFFF, 2)  # ZPixmap
    if not image:
        return None
    value = x11.XGetPixel(image, 0, 0) & 0xFFFFFF
    x11.XDestroyImage(image)
    return value

times = []
for i in range(runs):
    start = time.monotonic()
    child = subprocess.Popen([app], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    took = None
    while time.monotonic() - start < 30:
        if pixel() == 0xF5F2F0:
            took = time.monotonic() - start
            break
        time.sleep(0.005)
    child.terminate()
    child.wait()
    time.sleep(0.5)
    if took is None:
        print(f"run {i + 1}: the page was not painted within 30 s", file=sys.stderr)
        continue
    times.append(took)
    print(f"run {i + 1}: {took:.2f} s", flush=True)
if not times:
    sys.exit(1)
print(f"start to painted page: median {statistics.median(times):.2f} s over {len(times)} runs")
PROBE
