#!/usr/bin/env bash
# qm scan end to end: the Outcome line and the scan folder on a small tree whose
# report is worked out by hand, the failures, and the same duplicate groups as
# jdupes finds on a copy of a system folder.
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

# ---- A tree worked out by hand ----
mkdir -p "$tmp/a/node_modules" "$tmp/b/sub" "$tmp/out"
printf '0123456789' >"$tmp/a/photo.jpg"
printf '0123456789' >"$tmp/a/copy.jpg"
printf '0123456789' >"$tmp/b/sub/x.jpg"
printf 'abcdefghijklmnopqrst' >"$tmp/a/doc.pdf"
printf 'ABCDEFGHIJKLMNOPQRST' >"$tmp/b/z.txt"
: >"$tmp/a/empty.txt"
printf 'thumbs' >"$tmp/a/Thumbs.db"
printf 'x' >"$tmp/a/node_modules/x.js"
printf 'hidden' >"$tmp/a/.hidden"

"$QM" scan --json --out "$tmp/out" --name Alpha "$tmp/a" --name Beta "$tmp/b" >"$tmp/outcome.json" 2>"$tmp/err" ||
  fail "scan failed: $(cat "$tmp/err")"
[ -s "$tmp/err" ] && fail "stderr is not empty when it is not a terminal: $(cat "$tmp/err")"
[ "$(wc -l <"$tmp/outcome.json")" -eq 1 ] || fail "the Outcome is not one line"

python3 - "$tmp" <<'EOF'
import json, os, sys
tmp = sys.argv[1]
line = open(f"{tmp}/outcome.json").read()
o = json.loads(line)
def eq(got, want, what):
    if got != want:
        sys.exit(f"FAIL: {what}: got {got!r}, want {want!r}")

eq(list(o), ["headline", "kinds", "findings", "folders", "folders_more", "since", "report", "folder", "html", "seconds"],
   "Outcome members")
r = o["report"]
eq(line.count('"report":{"schema_version":"0.3.0","generator":"quillmoor-scan"'), 1, "compact report")
stamp = r["generated_at"]
eq(o["folder"], f"{tmp}/out/" + stamp.replace(":", "-"), "folder")
eq(o["html"], o["folder"] + "/report.html", "html")
eq(sorted(os.listdir(o["folder"])), ["catalogue.sqlite", "report.html", "report.json", "report.md"], "scan folder")
text = open(o["folder"] + "/report.json").read()
eq(text.endswith("}"), True, "report.json ends without a newline")
eq(json.loads(text), r, "report.json and the Outcome's report")
eq(isinstance(o["seconds"], float) and o["seconds"] > 0, True, "seconds")

eq(r["options"]["hash_all"], False, "hash_all")
eq(r["options"]["usd_per_gb_year"], 0.25, "usd_per_gb_year")
eq(r["options"]["threads"] >= 1, True, "threads")

a, b = r["sources"]
eq((a["id"], a["name"], a["kind"], a["root"]), (0, "Alpha", "folder", f"{tmp}/a"), "row A")
eq((b["id"], b["name"], b["root"]), (1, "Beta", f"{tmp}/b"), "row B")
keys = ["files", "bytes", "photos", "documents", "other", "empty", "junk", "software_folders",
        "duplicates", "duplicates_within", "single_copy", "cloud_only", "failed"]
eq([a[k] for k in keys], [3, 40, 2, 1, 0, 1, 1, 1, 2, 2, 1, 0, 0], "counts of A")
eq([b[k] for k in keys], [2, 30, 1, 1, 0, 0, 0, 0, 1, 0, 1, 0, 0], "counts of B")

eq(r["totals"], {"files": 5, "bytes": 70, "photos": 3, "videos": 0, "documents": 2, "other": 0,
                 "hashed": 5, "duplicate_files": 3, "single_copy_files": 2, "cloud_only_files": 0,
                 "failed_files": 0}, "totals")
d = r["duplicates"]
eq([d[k] for k in ["groups", "cross_source_groups", "extra_copies", "extra_bytes"]], [1, 1, 2, 20], "duplicates")
eq(abs(d["extra_gb"] - 2e-8) < 1e-20 and abs(d["usd_per_year"] - 5e-9) < 1e-20, True, "money")
eq(r["single_copy"], {"files": 2, "bytes": 40, "gb": 4e-8}, "single copy")
eq(r["gap_map"], [{"from": "Alpha", "to": "Beta", "only_in_from": 1, "in_both": 1},
                  {"from": "Beta", "to": "Alpha", "only_in_from": 1, "in_both": 1}], "gap map")
eq(len(r["sample_pairs"]), 1, "sample pairs")
p = r["sample_pairs"][0]
eq((p["source_a"], p["source_b"], p["path_b"], p["size"], p["copies"], p["kind"]),
   ("Alpha", "Beta", f"{tmp}/b/sub/x.jpg", 10, 3, "photo"), "sample pair")
eq(p["path_a"] in (f"{tmp}/a/photo.jpg", f"{tmp}/a/copy.jpg"), True, "sample pair's first file")
eq(r["suggestions"], [
    "1 file exists only in Beta. If this computer fails, it is gone. Merge it before you clear anything.",
    "Alpha holds 2 files more than once. One copy of each is enough."], "suggestions")
eq(r["notes"], [
    "The scan finds exact copies, with the same bytes under any name. The paid clean also finds near copies and edited copies.",
    "Files with a size no other file has cannot be copies, so they were not hashed.",
    "1 folder of software was skipped, like apps, caches and Python environments.",
    "1 file that Windows, Office or Finder makes on its own was skipped, like Thumbs.db.",
    "1 empty file was skipped. There is nothing in it to compare."], "notes")
eq(r["accounted"], True, "accounted")
eq(o["headline"].startswith("5 files in."), True, "headline")
EOF

# The options the window does not use.
"$QM" scan --json --out "$tmp/out2" --hash-all --threads 3 --usd-per-gb-year 2 --sample-limit 0 "$tmp/a" "$tmp/b" \
  >"$tmp/outcome2.json"
python3 - "$tmp/outcome2.json" <<'EOF'
import json, sys
r = json.load(open(sys.argv[1]))["report"]
want = ({"hash_all": True, "threads": 3, "usd_per_gb_year": 2.0}, [], 5, 4e-8)
got = (r["options"], r["sample_pairs"], r["totals"]["hashed"], r["duplicates"]["usd_per_year"])
if got[:3] != want[:3] or abs(got[3] - want[3]) > 1e-20:
    sys.exit(f"FAIL: options: got {got!r}")
if "Files with a size no other file has cannot be copies, so they were not hashed." in r["notes"]:
    sys.exit("FAIL: the not-hashed note with --hash-all")
EOF

# The text summary ends with the report's path.
"$QM" scan --out "$tmp/out3" "$tmp/a" >"$tmp/summary.txt"
head -1 "$tmp/summary.txt" | grep -qx '3 files in. 3 accounted for.' || fail "summary headline: $(head -1 "$tmp/summary.txt")"
tail -1 "$tmp/summary.txt" | grep -q "^Report: $tmp/out3/.*/report.html\$" || fail "summary's last line: $(tail -1 "$tmp/summary.txt")"

# ---- Failures: one sentence on stderr, nothing written ----
mkdir -p "$tmp/none"
set +e
"$QM" scan --out "$tmp/none" "$tmp/a" "$tmp/missing" >"$tmp/o" 2>"$tmp/e"; status=$?
set -e
[ "$status" -eq 1 ] || fail "missing path: status $status"
[ "$(cat "$tmp/e")" = "Quillmoor cannot find $tmp/missing. If it is on a drive, connect the drive and add it again." ] ||
  fail "missing path: $(cat "$tmp/e")"
set +e
"$QM" scan --out "$tmp/none" --name Same "$tmp/a" --name same "$tmp/b" >"$tmp/o" 2>"$tmp/e"; status=$?
set -e
[ "$status" -eq 1 ] && [ "$(cat "$tmp/e")" = "Two sources are called Same. Give one of them another name." ] ||
  fail "equal names: $status $(cat "$tmp/e")"
[ -z "$(ls -A "$tmp/none")" ] || fail "a failed scan wrote something"
for bad in "" "--out $tmp/none" "--out $tmp/none $tmp/a --name" "--out $tmp/none --threads x $tmp/a" \
           "--out $tmp/none --usd-per-gb-year -1 $tmp/a" "--out $tmp/none --bogus $tmp/a"; do
  set +e
  # shellcheck disable=SC2086
  "$QM" scan $bad >/dev/null 2>"$tmp/e"; status=$?
  set -e
  [ "$status" -eq 2 ] && grep -q '^usage:' "$tmp/e" || fail "bad usage '$bad' gave status $status"
done

# ---- The help names the options the scan takes, and only those ----
"$QM" scan --help >"$tmp/help" 2>"$tmp/e" || fail "qm scan --help failed: $(cat "$tmp/e")"
[ -s "$tmp/e" ] && fail "qm scan --help wrote to stderr: $(cat "$tmp/e")"
mapfile -t options < <(sed -n 's/^  \(--[a-z-]*\).*/\1/p' "$tmp/help")
[ "${#options[@]}" -ge 9 ] || fail "the help lists only: ${options[*]}"
for option in "${options[@]}"; do
  set +e
  "$QM" scan "$option" >/dev/null 2>"$tmp/e"; status=$?
  set -e
  grep -q 'has no option' "$tmp/e" && fail "qm scan --help lists $option, which the scan does not take"
  [ "$status" -ne 0 ] || fail "qm scan $option with nothing to scan gave status 0"
done

# ---- The same duplicate groups as jdupes ----
if command -v jdupes >/dev/null && command -v sqlite3 >/dev/null && [ -d /usr/share/icons ]; then
  cp -r /usr/share/icons "$tmp/icons"
  find "$tmp/icons" -type l -delete  # the walk leaves links out
  "$QM" scan --json --out "$tmp/out4" "$tmp/icons" >"$tmp/outcome4.json"
  folder="$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["folder"])' "$tmp/outcome4.json")"
  sqlite3 -separator $'\t' "$folder/catalogue.sqlite" \
    "select group_id, path from file where group_id is not null order by group_id" >"$tmp/ours.tsv"
  jdupes -rHq "$tmp/icons" >"$tmp/theirs.txt"
  python3 - "$tmp/ours.tsv" "$tmp/theirs.txt" <<'EOF'
import sys
from collections import defaultdict
ours = defaultdict(list)
for line in open(sys.argv[1], encoding="utf-8"):
    g, path = line.rstrip("\n").split("\t", 1)
    ours[g].append(path)
theirs, group = [], []
for line in open(sys.argv[2], encoding="utf-8"):
    line = line.rstrip("\n")
    if line:
        group.append(line)
    elif group:
        theirs.append(group)
        group = []
if group:
    theirs.append(group)
a = {tuple(sorted(g)) for g in ours.values()}
b = {tuple(sorted(g)) for g in theirs}
if not b:
    sys.exit("FAIL: jdupes found no groups to compare with")
if a != b:
    sys.exit(f"FAIL: {len(a)} groups here, {len(b)} from jdupes; only here: {sorted(a - b)[:3]}; only jdupes: {sorted(b - a)[:3]}")
EOF
fi

# ---- The digest cache: a scan again reads from it, and changes nothing ----
mkdir -p "$tmp/cached/x" "$tmp/data"
for i in 1 2 3 4 5 6; do printf 'same %s' $((i % 3)) >"$tmp/cached/x/f$i.jpg"; done
printf 'unique content' >"$tmp/cached/u.txt"
sleep 2.1  # files changed in the last two seconds are read, never kept
for run in first again; do
  XDG_DATA_HOME="$tmp/data" "$QM" scan --quiet --out "$tmp/$run" "$tmp/cached" >/dev/null 2>"$tmp/err" ||
    fail "cached scan ($run) failed: $(cat "$tmp/err")"
  [ -s "$tmp/err" ] && fail "cached scan ($run) said: $(cat "$tmp/err")"
done
XDG_DATA_HOME="$tmp/data-none" "$QM" scan --quiet --no-cache --out "$tmp/none" "$tmp/cached" >/dev/null 2>"$tmp/err" ||
  fail "scan --no-cache failed: $(cat "$tmp/err")"
[ -f "$tmp/data/app.quillmoor.Quillmoor/digests.cache" ] || fail "no cache file in the data folder"
[ -e "$tmp/data-none" ] && fail "--no-cache made a data folder"
if command -v sqlite3 >/dev/null; then
  for run in again none; do
    for table in source file; do
      diff <(sqlite3 "$tmp/first"/*/catalogue.sqlite "select * from $table order by id") \
           <(sqlite3 "$tmp/$run"/*/catalogue.sqlite "select * from $table order by id") >&2 ||
        fail "catalogue table $table differs between the first scan and $run"
    done
  done
fi
python3 - "$tmp" <<'PY'
import glob, json, sys
tmp = sys.argv[1]
def report(run):
    r = json.load(open(glob.glob(f"{tmp}/{run}/*/report.json")[0]))
    r.pop("generated_at")
    return r
first = report("first")
for run in ("again", "none"):
    if report(run) != first:
        sys.exit(f"FAIL: report.json of the {run} scan differs from the first")
PY

echo "scan e2e: ok"
