#!/usr/bin/env bash
# Whole folders end to end: a place and its backup laid out anew, a hard-linked
# copy of a place, a copy four folders deep, a folder with one file different and one
# with no copy anywhere; then two places alike. What qm scan prints, what
# report.json, report.md and the catalogue hold, and qm render of the folder.
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
export XDG_DATA_HOME="$tmp/data"

pics=$tmp/Pictures backup=$tmp/Backup
mkdir -p "$pics/2019/Trip" "$pics/Lone/deeper" "$pics/Mixed" "$backup/Photos 2019/x" "$backup/Misc" \
  "$backup/a/b/c/d" "$backup/Mixed"
put() { head -c "$2" /dev/urandom >"$1"; }
put "$pics/2019/p1.jpg" 3000
put "$pics/2019/p2.jpg" 4000
put "$pics/2019/Trip/t.jpg" 5000
# Renamed, in another layout, with junk and an empty file beside them.
cp "$pics/2019/p1.jpg" "$backup/Photos 2019/one.jpg"
cp "$pics/2019/p2.jpg" "$backup/Photos 2019/x/two.jpg"
cp "$pics/2019/Trip/t.jpg" "$backup/Photos 2019/x/three.jpg"
printf 'junk' >"$backup/Photos 2019/.DS_Store"
printf 'junk' >"$backup/Photos 2019/x/Thumbs.db"
: >"$backup/Photos 2019/empty.txt"
# Four folders deep: reported once, at its top.
mkdir -p "$pics/Deep"
put "$pics/Deep/1.bin" 2000
put "$pics/Deep/2.bin" 2100
cp "$pics/Deep/1.bin" "$pics/Deep/2.bin" "$backup/a/b/c/d/"
# One file differs: no entry.
put "$pics/Mixed/m1" 1500
put "$pics/Mixed/m2" 1600
cp "$pics/Mixed/m1" "$backup/Mixed/m1"
put "$backup/Mixed/m2" 1600
# Nowhere else, at its top.
put "$pics/Lone/l1" 7000
put "$pics/Lone/deeper/l2" 7001

out=$("$QM" scan --quiet --out "$tmp/out" --name Pictures "$pics" --name Backup "$backup" 2>"$tmp/err") ||
  fail "scan failed: $(cat "$tmp/err")"
folder=$(echo "$tmp/out"/*)
grep -qxF "Whole folders:" <<<"$out" || flag "no Whole folders under the findings: $out"
grep -qxF -- "- Backup/Photos 2019 is a whole copy of Pictures/2019: 3 files, 12 KB." <<<"$out" ||
  flag "the backup is not a whole copy of 2019: $out"

python3 - "$folder" "$pics" "$backup" <<'PY' || flag "report.json or the catalogue"
import json, sqlite3, sys
folder, pics, backup = sys.argv[1:]
r = json.load(open(folder + "/report.json"))
got = sorted((c["kind"], c["copy_path"], c["of_path"], c["files"], c["bytes"], c["freed_bytes"])
             for c in r["folder_copies"])
want = sorted([
    ("same", backup + "/Photos 2019", pics + "/2019", 3, 12000, 12000),
    ("same", backup + "/a", pics + "/Deep", 2, 4100, 4100),
])
ok = True
if got != want:
    print("folder_copies:", got, "want", want); ok = False
singles = [(s["source"], s["path"], s["files"], s["bytes"]) for s in r["single_copy_folders"]]
if singles[:1] != [("Pictures", pics + "/Lone", 2, 14001)]:
    print("single_copy_folders:", singles); ok = False
if any(p.startswith(pics + "/Lone/") for _, p, _, _ in singles):
    print("a folder inside Lone is named too:", singles); ok = False
db = sqlite3.connect(folder + "/catalogue.sqlite")
rows = db.execute("select kind, path, of_path, files, bytes, freed_bytes from folder where kind != 'single_copy'").fetchall()
if sorted(rows) != got:
    print("catalogue:", rows); ok = False
md = open(folder + "/report.md").read()
if "## Whole folders\n\n" not in md or md.index("## Whole folders") > md.index("## Sources"):
    print("report.md has no Whole folders section before Sources"); ok = False
sys.exit(0 if ok else 1)
PY

"$QM" render "$folder" | grep -qxF -- "- Backup/a is a whole copy of Pictures/Deep: 2 files, 4 KB." ||
  flag "qm render of the scan folder lacks the deep copy"

# Two places alike: one entry, their roots.
mkdir -p "$tmp/Twin/deep/er"
cp "$pics/2019/p1.jpg" "$tmp/Twin/deep/er/"
cp "$pics/2019/p2.jpg" "$pics/2019/Trip/t.jpg" "$tmp/Twin/"
out=$("$QM" scan --quiet --out "$tmp/twin" --name Year "$pics/2019" --name Twin "$tmp/Twin" 2>"$tmp/err") ||
  fail "twin scan: $(cat "$tmp/err")"
[ "$(grep -c "whole copy" <<<"$out")" = 1 ] || flag "two places alike are not one entry: $out"
grep -qxF -- "- Twin is a whole copy of Year: 3 files, 12 KB." <<<"$out" || flag "the twin roots: $out"

# A hard-linked snapshot of a whole place: the same, and nothing freed.
cp -al "$pics/2019" "$tmp/Linked"
out=$("$QM" scan --quiet --out "$tmp/linked" --name Year "$pics/2019" --name Linked "$tmp/Linked" 2>"$tmp/err") ||
  fail "linked scan: $(cat "$tmp/err")"
grep -qxF -- "- Linked is a whole copy of Year: 3 files, 12 KB, of which 0 KB would be freed." <<<"$out" ||
  flag "a hard-linked copy frees nothing: $out"
finish
