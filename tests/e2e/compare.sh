#!/usr/bin/env bash
# Since the last scan, end to end: two places scanned, cleaned up and scanned
# again (a copy removed, the last copy of a file removed, a rename, a move
# between places, a file copied with its time to another file system and
# removed here, a file rewritten, new files); then a place not scanned again;
# qm compare on the two folders, and the folders it refuses.
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
export XDG_DATA_HOME="$tmp/data"

a=$tmp/A b=$tmp/B out=$tmp/out
mkdir -p "$a/sub" "$b" "$out"
put() { head -c "$2" /dev/urandom >"$1"; }
put "$a/keep.jpg" 1000
put "$a/dup.jpg" 1100 && cp "$a/dup.jpg" "$b/dup copy.jpg"
put "$a/last.jpg" 1200
put "$a/rename me.txt" 1300
put "$a/to b.txt" 1400
put "$a/rewrite.txt" 1500
put "$a/to other fs.bin" 1600
# The other file system: tmpfs, where this machine has one.
other=$(mktemp -d -p /dev/shm 2>/dev/null || mktemp -d)
trap 'rm -rf "$other"; chmod -R u+rwX "$tmp" 2>/dev/null; rm -rf "$tmp"' EXIT

scan() { "$QM" scan --quiet --out "$out" "$@" 2>"$tmp/err" || fail "scan $*: $(cat "$tmp/err")"; }
first=$(scan --name A "$a" --name B "$b" --name Other "$other")
grep -q "^Since " <<<"$first" && flag "a first scan has something to compare with: $first"
folder1=$(ls -d "$out"/* | head -1)
python3 -c 'import json, sys; r = json.load(open(sys.argv[1])); sys.exit(r["since"] is not None)' "$folder1/report.json" ||
  flag "a first scan's since is not null"

rm "$b/dup copy.jpg" "$a/last.jpg"
mv "$a/rename me.txt" "$a/sub/renamed.txt"
mv "$a/to b.txt" "$b/from a.txt"
cp -p "$a/to other fs.bin" "$other/"
rm "$a/to other fs.bin"
printf 'new words' >"$a/rewrite.txt"
put "$b/new.jpg" 500
second=$(scan --name A "$a" --name B "$b" --name Other "$other")
folder2=$(ls -d "$out"/* | tail -1)
grep -qxF "Since $(date -u +%-d\ %B): 1 file added, 2 removed, 3 moved, 1 changed." <<<"$second" ||
  flag "the counts: $second"
grep -qxF "The clean-up freed 1 KB: 1 extra copy removed." <<<"$second" || flag "the freed space: $second"
grep -qxF "1 file (1 KB) is gone and has no copy left: $a/last.jpg." <<<"$second" || flag "the lost file: $second"
python3 - "$folder2/report.json" "$a" "$b" "$other" <<'PY' || flag "report.json's since"
import json, sys
s = json.load(open(sys.argv[1]))["since"]
want = {"places": sys.argv[2:5], "added": 1, "removed": 2, "moved": 3, "changed": 1, "lost": 1,
        "copies_removed": 1}
got = {"places": s["places"], **{k: s[k]["files"] for k in want if k != "places"}}
if got != want or s["lost_paths"] != [sys.argv[2] + "/last.jpg"]:
    sys.exit(f"got {got} {s['lost_paths']}")
PY

# qm compare on the two folders says the same.
"$QM" compare "$folder1" "$folder2" >"$tmp/compare" 2>"$tmp/err" || fail "qm compare: $(cat "$tmp/err")"
diff <(grep -E "^(Since|The clean-up|1 file)" <<<"$second") "$tmp/compare" >/dev/null || flag "qm compare differs: $(cat "$tmp/compare")"
"$QM" compare --json "$folder1" "$folder2" | python3 -c 'import json, sys; sys.exit(json.load(sys.stdin)["lost"] != {"files": 1, "bytes": 1200})' ||
  flag "qm compare --json"

# A place not scanned again is not compared: nothing of B counts as removed.
third=$(scan --name A "$a")
grep -qxF "Since $(date -u +%-d\ %B): 0 files added, 0 removed, 0 moved, 0 changed." <<<"$third" ||
  flag "a place left out counts as removed: $third"

# ---- Folders qm compare refuses: one sentence, status 1; usage: 2 ----
expect() {  # STATUS SENTENCE ARGS...
  local want=$1 sentence=$2 status=0
  shift 2
  "$QM" compare "$@" >/dev/null 2>"$tmp/e" || status=$?
  [ "$status" = "$want" ] || flag "qm compare $*: status $status, want $want"
  [ "$want" = 2 ] || [ "$(head -1 "$tmp/e")" = "$sentence" ] || flag "qm compare $*: $(cat "$tmp/e")"
}
expect 1 "Quillmoor cannot find the scan folder $tmp/missing." "$folder1" "$tmp/missing"
cp -r "$folder1" "$tmp/unfinished" && rm "$tmp/unfinished/report.json"
expect 1 "The scan in $tmp/unfinished was not written to the end, so it cannot be compared. Scan the places again." \
  "$tmp/unfinished" "$folder2"
mkdir "$tmp/damaged" && head -c 40000 /dev/urandom >"$tmp/damaged/catalogue.sqlite"
expect 1 "The catalogue of the scan in $tmp/damaged is damaged, so it cannot be compared." "$folder1" "$tmp/damaged"
if command -v sqlite3 >/dev/null; then
  mkdir "$tmp/other kind" && sqlite3 "$tmp/other kind/catalogue.sqlite" 'create table photos (id integer)'
  expect 1 "The catalogue.sqlite in $tmp/other kind is not a catalogue of Quillmoor's." "$tmp/other kind" "$folder2"
fi
expect 2 "" "$folder1"
expect 2 "" "$folder1" "$folder2" "$folder2"
expect 2 "" --bogus "$folder1" "$folder2"
finish
