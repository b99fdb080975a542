#!/usr/bin/env bash
# The real window driven end to end through WebKitWebDriver, under a virtual
# display with a window manager (openbox) so that moving, maximising and the
# minimum size behave as on a desktop. Settings come from a key file, so that
# the flows can switch the desktop's colour scheme.
#   webdriver.sh [SCRIPT ARGS...]   another script of this folder (or at a path) instead of the flows
set -uo pipefail
: "${QM_APP:?QM_APP must name the quillmoor-app binary}"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"

if [ -z "${QM_UNDER_DISPLAY:-}" ]; then
  work=$(mktemp -d)
  # The application's last cache writes may still be landing as it goes; a
  # test's own mount left behind would make removing the folder wait for ever.
  unmount_left() { awk -v w="$work/" 'index($2, w) == 1 { print $2 }' /proc/mounts | xargs -r -n1 fusermount -u -z 2>/dev/null; }
  trap 'unmount_left; rm -rf "$work" 2>/dev/null || { sleep 1; rm -rf "$work"; }' EXIT
  mkdir -p "$work/home" "$work/data" "$work/config" "$work/cache" "$work/runtime"
  chmod 700 "$work/runtime"
  env -i PATH="$PATH" HOME="$work/home" XDG_DATA_HOME="$work/data" XDG_CONFIG_HOME="$work/config" \
    XDG_CACHE_HOME="$work/cache" XDG_RUNTIME_DIR="$work/runtime" LANG=C.UTF-8 \
    GSETTINGS_BACKEND=keyfile DBUS_SESSION_BUS_ADDRESS="unix:path=$work/no-bus" QM_APP="$QM_APP" QM_WORK="$work" \
    QM_UNDER_DISPLAY=1 \
    timeout -k 10 600 xvfb-run -a -s "-screen 0 1400x1000x24" bash "${BASH_SOURCE[0]}" "$@"
  exit $?
fi

# Inside the virtual display: the window manager, the driver, then the flows.
pids=()
cleanup() {
  local pid
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; done
  wait 2>/dev/null
}
trap cleanup EXIT

openbox >/dev/null 2>&1 &
pids+=($!)
port=$(/usr/bin/python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
WebKitWebDriver --port="$port" >"$QM_WORK/driver.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do
  /usr/bin/python3 -c "import socket; socket.create_connection(('127.0.0.1', $port), 0.2)" 2>/dev/null && break
  sleep 0.1
done

script="${1:-webdriver_flows.py}"
[ "$#" -gt 0 ] && shift
case "$script" in */*) ;; *) script="$here/$script" ;; esac
/usr/bin/python3 "$script" "$port" "$@" &
flows=$!
pids+=("$flows")
# A window that cannot start (no web process where WebKit's sandbox cannot run)
# ends the application at once, but the driver would wait for it until the test's
# time is up: its sentence, which the driver's log receives, ends the flows now.
while kill -0 "$flows" 2>/dev/null; do
  if sentence=$(grep -m 1 '^Quillmoor could not start: ' "$QM_WORK/driver.log"); then
    printf '%s\n' "$sentence" >&2
    exit 1
  fi
  sleep 0.2
done
wait "$flows"
status=$?
[ "$status" -eq 0 ] || { echo "--- driver log" >&2; tail -n 40 "$QM_WORK/driver.log" >&2; }
exit "$status"
