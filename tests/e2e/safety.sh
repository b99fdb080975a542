#!/usr/bin/env bash
# qm against hostile places: SIGTERM during a scan, --out inside a source or
# where no folder can be, pipes and devices where a report should be, and
# scan folders whose writing did not finish.
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

export XDG_DATA_HOME="$tmp/data"
scans="$tmp/data/app.quillmoor.Quillmoor/scans"

# expect STATUS STDERR -- qm arguments...: runs qm (at most 20 s) and checks both.
expect() {
  local want_status="$1" want_err="$2"
  shift 3
  set +e
  timeout 20 "$QM" "$@" >"$tmp/stdout" 2>"$tmp/err"
  local status=$?
  set -e
  [ "$status" -eq "$want_status" ] || fail "qm $* gave status $status: $(cat "$tmp/err")"
  [ "$(cat "$tmp/err")" = "$want_err" ] || fail "qm $* said: $(cat "$tmp/err")"
}

mkdir -p "$tmp/place/inner" "$tmp/out"
printf 'same bytes' >"$tmp/place/x.jpg"
printf 'same bytes' >"$tmp/place/y.jpg"

# ---- Where the scan goes is checked before scanning ----
expect 1 "Quillmoor cannot write the scan into $tmp/place/inner, because that folder is inside place, which is being scanned. Choose a folder outside the places you scan." \
  -- scan --out "$tmp/place/inner" "$tmp/place"
expect 1 "Quillmoor cannot write the scan into $tmp/place, because that folder is inside place, which is being scanned. Choose a folder outside the places you scan." \
  -- scan --out "$tmp/place" "$tmp/place"
expect 1 "Quillmoor cannot write the scan into $tmp/place/x.jpg/sub, because $tmp/place/x.jpg is not a folder." \
  -- scan --out "$tmp/place/x.jpg/sub" "$tmp/out"
[ "$(find "$tmp/place" | wc -l)" -eq 4 ] || fail "something was written into the source"

# ---- Ctrl-C and SIGTERM stop a scan: "Scan stopped.", the signal's status, nothing written ----
truncate -s 8G "$tmp/place/big1.mov" "$tmp/place/big2.mov"
for signal in INT:130 TERM:143; do
  "$QM" scan --out "$tmp/out" "$tmp/place" >"$tmp/out.txt" 2>"$tmp/err" &
  pid=$!
  # Once qm catches the signal (its bit in SigCgt), the scan is under way.
  bit=$(( ${signal#*:} - 128 - 1 ))
  for _ in $(seq 200); do
    caught="$(awk '/^SigCgt:/ { print $2 }' "/proc/$pid/status" 2>/dev/null || true)"
    [ -n "$caught" ] && (( (16#$caught >> bit) & 1 )) && break
    sleep 0.05
  done
  kill "-${signal%:*}" "$pid"
  set +e
  wait "$pid"
  status=$?
  set -e
  [ "$status" -eq "${signal#*:}" ] || fail "SIG${signal%:*}: status $status"
  [ "$(cat "$tmp/err")" = "Scan stopped." ] || fail "SIG${signal%:*}: $(cat "$tmp/err")"
  [ -z "$(ls "$tmp/out")" ] || fail "SIG${signal%:*}: a scan folder was written"
done
rm "$tmp/place/big1.mov" "$tmp/place/big2.mov"

# ---- Reports are read only from regular files of a sane size ----
mkfifo "$tmp/pipe.json"
expect 1 "Quillmoor cannot read /dev/zero: it is not a regular file." -- render /dev/zero
expect 1 "Quillmoor cannot read $tmp/pipe.json: it is not a regular file." -- render "$tmp/pipe.json"
truncate -s 100M "$tmp/huge.json"
expect 1 "Quillmoor cannot read $tmp/huge.json: it is larger than 64 MB, too large for a report." -- render "$tmp/huge.json"

# ---- qm scans tells a whole scan from one whose writing did not finish ----
"$QM" scan --json "$tmp/place" >"$tmp/outcome.json" 2>"$tmp/err" || fail "scan failed: $(cat "$tmp/err")"
stamp="$(ls "$scans")"
cp -r "$scans/$stamp" "$scans/2001-01-01T00-00-00Z"
sqlite3 "$scans/2001-01-01T00-00-00Z/catalogue.sqlite" 'delete from file where id = 1'
cp -r "$scans/$stamp" "$scans/2000-01-01T00-00-00Z"
rm "$scans/2000-01-01T00-00-00Z/catalogue.sqlite"
mkdir "$scans/1999-01-01T00-00-00Z"
mkfifo "$scans/1999-01-01T00-00-00Z/report.json"
timeout 20 "$QM" scans >"$tmp/list" 2>"$tmp/err" || fail "scans failed: $(cat "$tmp/err")"
cat >"$tmp/want" <<WANT
$stamp  1 source, 2 files, 1 extra copy  $scans/$stamp/report.html
2001-01-01T00-00-00Z  incomplete, writing it did not finish: 1 source, 2 files, 1 extra copy  $scans/2001-01-01T00-00-00Z/report.html
2000-01-01T00-00-00Z  incomplete, writing it did not finish: 1 source, 2 files, 1 extra copy  $scans/2000-01-01T00-00-00Z/report.html
1999-01-01T00-00-00Z  report.json cannot be read: it is not a regular file  $scans/1999-01-01T00-00-00Z/report.html
WANT
diff "$tmp/want" "$tmp/list" >&2 || fail "listing differs"

# ---- A scan by a user who owns nothing it reads says what it could not keep quiet ----
if [ "$(id -u)" -eq 0 ]; then
  chmod 755 "$tmp"
  qm_here=$QM
  if ! setpriv --reuid=65534 --regid=65534 --clear-groups test -x "$QM"; then
    cp "$QM" "$tmp/qm"  # nobody cannot reach the build
    qm_here=$tmp/qm
  fi
  mkdir -m 777 "$tmp/nobody-out"
  setpriv --reuid=65534 --regid=65534 --clear-groups env XDG_DATA_HOME="$tmp/nobody-out" "$qm_here" scan --out "$tmp/nobody-out" "$tmp/place" \
    >/dev/null 2>"$tmp/err" || fail "scan as another user: $(cat "$tmp/err")"
  [ "$(cat "$tmp/err")" = "The access times of 4 files and folders may have changed, because Linux lets only their owner read without changing them." ] ||
    fail "scan as another user said: $(cat "$tmp/err")"
fi

echo "safety e2e: ok"
