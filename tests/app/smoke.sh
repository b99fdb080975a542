#!/usr/bin/env bash
# The window's smoke run under a virtual display: QM_SMOKE scans a photo tree
# through the real page and prints one "SMOKE ..." line; with QM_SMOKE_REVEAL
# it also asks the file manager to show the report. Without a display the
# application refuses to start with status 101 and one sentence.
set -uo pipefail
: "${QM_APP:?QM_APP must name the quillmoor-app binary}"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/home" "$work/data" "$work/config" "$work/cache" "$work/runtime"
chmod 700 "$work/runtime"
python3 "$here/make_photos.py" "$work/photos"

failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

# A private environment: no desktop session, nothing of the person's own.
run_app() {
  env -i PATH="$PATH" HOME="$work/home" XDG_DATA_HOME="$work/data" \
    XDG_CONFIG_HOME="$work/config" XDG_CACHE_HOME="$work/cache" XDG_RUNTIME_DIR="$work/runtime" \
    DBUS_SESSION_BUS_ADDRESS="unix:path=$work/no-bus" LANG=C.UTF-8 "$@"
}

on_display() {
  run_app timeout -k 5 120 xvfb-run -a -s "-screen 0 1280x900x24" "$@"
}

check_line() {  # LABEL OUTPUT STATUS
  local label=$1 out=$2 status=$3 line
  line=$(grep '^SMOKE ' <<<"$out" | tail -n 1)
  [ "$status" -eq 0 ] || fail "$label: exit status $status (output: $out)"
  [ -n "$line" ] || { fail "$label: no SMOKE line (output: $out)"; return; }
  case "$line" in "SMOKE ERROR"*) fail "$label: $line"; return ;; esac
  [[ $line =~ \|\ tiles\ ([0-9]+),\ photos\ shown\ ([0-9]+) ]] || { fail "$label: no tiles in: $line"; return; }
  [ "${BASH_REMATCH[1]}" -gt 0 ] || fail "$label: no photo tiles in: $line"
  [ "${BASH_REMATCH[2]}" -gt 0 ] || fail "$label: no photo shown in: $line"
  [[ $line =~ \|\ report\ ([^|]*report\.html) ]] || { fail "$label: no report path in: $line"; return; }
  local report=${BASH_REMATCH[1]% }
  case "$report" in "$work/data/app.quillmoor.Quillmoor/scans/"*) ;; *) fail "$label: report outside the data folder: $report" ;; esac
  [ -f "$report" ] || fail "$label: the report $report is missing"
  [ -f "$(dirname "$report")/catalogue.sqlite" ] || fail "$label: no catalogue beside $report"
  printf '%s\n' "$line"
}

# 1. The smoke run.
out=$(on_display env QM_SMOKE="$work/photos" "$QM_APP" 2>"$work/err1")
check_line "smoke run" "$out" $?
grep -q 'reveal' <<<"$out" && fail "smoke run without QM_SMOKE_REVEAL mentions reveal: $out"

# 2. The smoke run with a reveal: it must end with a clear verdict either way.
out=$(on_display env QM_SMOKE="$work/photos" QM_SMOKE_REVEAL= "$QM_APP" 2>"$work/err2")
check_line "smoke run with reveal" "$out" $?
line=$(grep '^SMOKE ' <<<"$out" | tail -n 1)
[[ $line =~ \|\ reveal\ (ok|failed:\ .+)$ ]] || fail "reveal verdict missing: $line"

# 3. A smoke run on a place that is not there ends with an error summary and status 1.
out=$(on_display env QM_SMOKE="$work/missing" "$QM_APP" 2>"$work/err3")
status=$?
[ "$status" -eq 1 ] || fail "missing place: status $status, expected 1 (output: $out)"
grep -q '^SMOKE ERROR ' <<<"$out" || fail "missing place: no SMOKE ERROR line (output: $out)"

# 4. No display: the sentence on standard error and status 101, nothing else.
for display in "" ":4711"; do
  out=$(run_app env ${display:+DISPLAY=$display} "$QM_APP" 2>"$work/err4")
  status=$?
  [ "$status" -eq 101 ] || fail "display '$display': status $status, expected 101"
  [ -z "$out" ] || fail "display '$display': unexpected output: $out"
  grep -q '^Quillmoor could not start: .' "$work/err4" ||
    fail "display '$display': stderr was: $(cat "$work/err4")"
done

# 5. The WebDriver flows with a window that cannot start end with its sentence,
#    rather than waiting for the driver until their time is up.
cat >"$work/cannot-start" <<'STAND_IN'
#!/bin/sh
echo "Quillmoor could not start: the page's web process ended unexpectedly." >&2
exit 101
STAND_IN
chmod +x "$work/cannot-start"
QM_APP="$work/cannot-start" timeout -k 5 300 bash "$here/webdriver.sh" >"$work/out5" 2>"$work/err5"
status=$?
[ "$status" -eq 1 ] || fail "flows with a window that cannot start: status $status"
[ "$(tail -n 1 "$work/err5")" = "Quillmoor could not start: the page's web process ended unexpectedly." ] ||
  fail "flows with a window that cannot start: the last line was $(tail -n 1 "$work/err5")"

if [ "$failures" -ne 0 ]; then
  echo "stderr of the runs:" >&2
  cat "$work"/err* >&2
  exit 1
fi
echo "smoke: all checks passed"
