#!/usr/bin/env bash
# qm scans end to end: qm scan without --out writes into the data folder named by
# XDG_DATA_HOME (or HOME), and qm scans lists those folders newest first, naming
# the ones whose report cannot be read.
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

export XDG_DATA_HOME="$tmp/data"
scans="$tmp/data/app.quillmoor.Quillmoor/scans"

[ "$("$QM" scans)" = "No scans yet in $scans." ] || fail "empty listing: $("$QM" scans)"

mkdir -p "$tmp/place"
printf 'same bytes' >"$tmp/place/x.jpg"
printf 'same bytes' >"$tmp/place/y.jpg"
printf 'other' >"$tmp/place/z.txt"
"$QM" scan --json "$tmp/place" >"$tmp/outcome.json" 2>"$tmp/err" || fail "scan failed: $(cat "$tmp/err")"
read -r stamp folder html < <(python3 -c '
import json, sys
o = json.load(open(sys.argv[1]))
print(o["report"]["generated_at"].replace(":", "-"), o["folder"], o["html"])' "$tmp/outcome.json")
[ "$folder" = "$scans/$stamp" ] || fail "folder: $folder"
[ "$html" = "$scans/$stamp/report.html" ] || fail "html: $html"
[ "$(ls "$folder" | tr '\n' ' ')" = "catalogue.sqlite report.html report.json report.md " ] || fail "scan folder: $(ls "$folder")"
if command -v sqlite3 >/dev/null; then
  [ "$(sqlite3 "$folder/catalogue.sqlite" 'select count(*) from run; select count(*) from file')" = $'1\n3' ] ||
    fail "catalogue rows"
fi

# An older copy, a folder whose report is broken, one without a report, and a file that is no scan folder.
cp -r "$folder" "$scans/2001-01-01T00-00-00Z"
mkdir "$scans/2000-01-01T00-00-00Z" "$scans/1999-01-01T00-00-00Z"
printf '{' >"$scans/2000-01-01T00-00-00Z/report.json"
: >"$scans/notes.txt"

"$QM" scans >"$tmp/list" 2>"$tmp/err" || fail "scans failed: $(cat "$tmp/err")"
cat >"$tmp/want" <<WANT
$stamp  1 source, 3 files, 1 extra copy  $scans/$stamp/report.html
2001-01-01T00-00-00Z  1 source, 3 files, 1 extra copy  $scans/2001-01-01T00-00-00Z/report.html
2000-01-01T00-00-00Z  report.json cannot be read: This is not a Quillmoor report: it is not valid JSON.  $scans/2000-01-01T00-00-00Z/report.html
1999-01-01T00-00-00Z  report.json cannot be read: No such file or directory  $scans/1999-01-01T00-00-00Z/report.html
WANT
diff "$tmp/want" "$tmp/list" >&2 || fail "listing differs"

# XDG_DATA_HOME that is not absolute: the data folder is under HOME.
[ "$(XDG_DATA_HOME=rel HOME="$tmp/home" "$QM" scans)" = \
  "No scans yet in $tmp/home/.local/share/app.quillmoor.Quillmoor/scans." ] || fail "relative XDG_DATA_HOME"
[ "$(XDG_DATA_HOME= HOME="$tmp/home" "$QM" scans)" = \
  "No scans yet in $tmp/home/.local/share/app.quillmoor.Quillmoor/scans." ] || fail "empty XDG_DATA_HOME"

set +e
"$QM" scans extra >/dev/null 2>"$tmp/err"; status=$?
set -e
[ "$status" -eq 2 ] && grep -q '^usage:' "$tmp/err" || fail "qm scans extra gave status $status"

echo "scans e2e: ok"
