#!/usr/bin/env bash
# qm scan of places it may not read, and of a place that holds Quillmoor's own
# data folder: the refusal, status 3 with the folders named, the data folder
# left out.
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
# Each check reads its command's status itself, and a failed one lets the others run.
set +e

# Root reads every folder, so then qm runs as nobody.
if [ "$(id -u)" -eq 0 ] && ! command -v setpriv >/dev/null; then
  echo "unreadable: skipped: running as root, and setpriv is missing to run qm as another user"
  exit 0
fi
as_unprivileged

places=$tmp/places
mkdir -p "$tmp/home" "$tmp/xdg" "$tmp/out" "$places/shut" "$places/open/photos" "$places/open/locked" \
  "$places/mine/pics"
printf same >"$places/open/photos/a.jpg"
printf same >"$places/open/photos/b.jpg"
printf inside >"$places/shut/x.jpg"
printf inside >"$places/open/locked/y.jpg"
printf same >"$places/mine/pics/a.jpg"
printf same >"$places/mine/pics/b.jpg"
[[ ${#as_user[@]} -eq 0 ]] || chown -R 65534:65534 "$tmp/home" "$tmp/xdg" "$tmp/out" "$places"
chmod 000 "$places/shut" "$places/open/locked"

# qm as the user whose permissions count; XDG_DATA_HOME from $xdg.
xdg=$tmp/xdg
qm() { "${as_user[@]}" env HOME="$tmp/home" XDG_DATA_HOME="$xdg" "$qm_here" "$@"; }

# check NAME STATUS STDERR -- ARGS...: the status and the whole of standard error.
check() {
  local name=$1 want_status=$2 want_err=$3
  shift 4
  qm "$@" >"$tmp/stdout" 2>"$tmp/stderr"
  local status=$?
  local err
  err=$(cat "$tmp/stderr")
  if [[ $status != "$want_status" || $err != "$want_err" ]]; then
    flag "$name: status $status (want $want_status)"
    echo "  stderr: $err"
    echo "  want:   $want_err"
  fi
}

shut_and_locked="Quillmoor could not read some folders in Shut and Open: $places/shut (permission denied) and \
$places/open/locked (permission denied). Give your user permission to read them, then scan again."

check "a locked place alone" 1 \
  "The permissions of shut keep Quillmoor out. To count it, give your user permission to read it, then scan again." \
  -- scan --out "$tmp/out/alone" "$places/shut"
check "a locked place beside one with a locked folder" 3 "$shut_and_locked" \
  -- scan --out "$tmp/out/both" --name Shut "$places/shut" --name Open "$places/open"
check "the same with --json" 3 "$shut_and_locked" \
  -- scan --json --out "$tmp/out/json" --name Shut "$places/shut" --name Open "$places/open"
cp "$tmp/stdout" "$tmp/outcome.json"
check "a locked folder only" 3 "Quillmoor could not read some folders in open: $places/open/locked (permission denied). \
Give your user permission to read them, then scan again." \
  -- scan --quiet --out "$tmp/out/sub" "$places/open"

[[ -z $(ls -A "$tmp/out/alone" 2>/dev/null) ]] || flag "a refused scan wrote a scan folder"

md=$(cat "$tmp"/out/both/*/report.md 2>/dev/null)
[[ $md == *"## Folders not read

- \`$places/shut\` (Shut): permission denied
- \`$places/open/locked\` (Open): permission denied"* ]] || flag "report.md does not name the folders: $md"
[[ $md == *"- Some folders could not be read, because their permissions keep Quillmoor out: $places/shut and \
$places/open/locked. Give your user permission to read them, then scan again."* ]] || flag "report.md's note: $md"
# The report renders the same from report.json alone.
qm render "$tmp"/out/both/*/report.json --format md | cmp -s - "$tmp"/out/both/*/report.md ||
  flag "qm render of report.json differs from report.md"

python3 - "$tmp/outcome.json" "$places" <<'EOF' || flag "--json outcome"
import json, sys
r = json.load(open(sys.argv[1]))["report"]
places = sys.argv[2]
want = [{"source": "Shut", "path": f"{places}/shut", "reason": "permission denied"},
        {"source": "Open", "path": f"{places}/open/locked", "reason": "permission denied"}]
if r["unreadable_paths"] != want or [s["unreadable"] for s in r["sources"]] != [1, 1]:
    sys.exit(f"unreadable: {r['unreadable_paths']} {[s['unreadable'] for s in r['sources']]}")
if r["totals"]["files"] != 2:
    sys.exit(f"files: {r['totals']['files']}")
EOF

# ---- Quillmoor's own data folder inside a scanned place ----
# The scans go into the data folder, so the second scan finds the first one's
# reports and catalogue there, beside the digest cache.
xdg=$places/mine/data
for run in first second; do
  qm scan --json "$places/mine" >"$tmp/$run.json" 2>"$tmp/stderr" || flag "scan of mine ($run): $(cat "$tmp/stderr")"
done
[[ -n $(ls "$places/mine/data/app.quillmoor.Quillmoor/scans" 2>/dev/null) && -f $places/mine/data/app.quillmoor.Quillmoor/digests.cache.lock ]] ||
  flag "no scans or digest cache in the data folder"
python3 - "$tmp/second.json" <<'EOF' || flag "the data folder was counted"
import json, sys
r = json.load(open(sys.argv[1]))["report"]
row = r["sources"][0]
if (row["files"], row["other"], row["unreadable"]) != (2, 0, 0):
    sys.exit(f"files {row['files']}, other {row['other']}, unreadable {row['unreadable']}")
if "Quillmoor's own data folder inside mine was left out." not in r["notes"]:
    sys.exit(f"notes: {r['notes']}")
EOF

finish
