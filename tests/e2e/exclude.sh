#!/usr/bin/env bash
# The person's rules end to end: a folder and a name left out of a home
# folder (never opened: strace watches), counted per rule in the report and
# nowhere else; a place inside a skipped folder; a scan again with a new rule
# that counts nothing as removed; bad rules.
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
export XDG_DATA_HOME="$tmp/data"

home=$tmp/home out=$tmp/out
mkdir -p "$home/VMs/old" "$home/Pictures" "$home/Mail" "$out"
put() { head -c "$2" /dev/urandom >"$1"; }
put "$home/VMs/old/disk.vmdk" 5000
cp "$home/VMs/old/disk.vmdk" "$home/Pictures/copy of disk.VMDK"
put "$home/VMs/notes.txt" 300
put "$home/Pictures/a.jpg" 3000
cp "$home/Pictures/a.jpg" "$home/Mail/a.jpg"
put "$home/Pictures/b.jpg" 3100

run() {  # ARGS...: qm scan into $out, quietly; the summary on stdout
  "$QM" scan --quiet --out "$out" "$@" 2>"$tmp/err" || fail "qm scan $*: $(cat "$tmp/err")"
}
newest() { ls -d "$out"/* | tail -1; }

if command -v strace >/dev/null && strace -f -qq -e trace=none true 2>/dev/null; then
  # LeakSanitizer cannot run under ptrace; a sanitizer build checks leaks in the other tests.
  ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0" strace -f -qq -e trace=%file,%desc -o "$tmp/trace" \
    "$QM" scan --quiet --out "$out" "$home" --exclude "$home/VMs" --exclude-name '*.vmdk' >"$tmp/summary" 2>"$tmp/err" ||
    fail "qm scan under strace: $(cat "$tmp/err")"
  # The folder is seen in its parent's listing, never opened or looked into.
  grep -E '"(VMs|old|disk\.vmdk|notes\.txt|copy of disk\.VMDK)"' "$tmp/trace" | grep -vE '^[0-9]+ +(newfstatat|statx)\(' |
    grep -q . && flag "a left-out entry was opened: $(grep -E 'VMs|vmdk' "$tmp/trace" | head -3)"
  grep -qF "$home/VMs/" "$tmp/trace" && flag "a path inside the left-out folder was used"
else
  echo "exclude e2e: strace cannot trace here; what the walk opened is not watched" >&2
  run "$home" --exclude "$home/VMs" --exclude-name '*.vmdk' >"$tmp/summary"
fi
folder=$(newest)
grep -qxF -- "- 1 extra copy, taking 3 KB." "$tmp/summary" || flag "the left-out copy counts: $(cat "$tmp/summary")"
python3 - "$folder/report.json" "$home" <<'PY' || flag "report.json"
import json, sys
r, home = json.load(open(sys.argv[1])), sys.argv[2]
want = [{"rule": home + "/VMs", "kind": "folder", "left_out": 1}, {"rule": "*.vmdk", "kind": "name", "left_out": 1}]
if r["excluded"] != want or r["totals"]["files"] != 3:
    sys.exit(f'{r["excluded"]} {r["totals"]["files"]} files')
PY
grep -qxF "Left out by your rules: $home/VMs (1), *.vmdk (1)." "$folder/report.md" || flag "report.md has no line of the rules"

# A place inside a skipped folder of another place: accepted, each row its own.
run --name Home "$home" --name VMs "$home/VMs" --exclude "$home/VMs" >/dev/null
python3 - "$(newest)/report.json" <<'PY' || flag "a place inside a skipped folder"
import json, sys
rows = {s["name"]: s["files"] for s in json.load(open(sys.argv[1]))["sources"]}
if rows != {"Home": 4, "VMs": 2}:
    sys.exit(str(rows))
PY
"$QM" scan --quiet --out "$out" --name Home "$home" --name VMs "$home/VMs" >/dev/null 2>"$tmp/err" &&
  flag "a place inside another, with no rule between them, was accepted"

# Scanned again with a rule more: what the rule leaves out is not removed.
run --name Home "$home" >/dev/null
again=$(run --name Home "$home" --exclude-name 'mail')
grep -q "^Since .*: 0 files added, 0 removed, 0 moved, 0 changed\.$" <<<"$again" ||
  flag "a new rule's files count as removed: $again"

# Bad rules: one sentence each, status 2; a folder not there now: a note.
for bad in "--exclude-name=" "--exclude-name=a/b" "--exclude=" "--exclude"; do
  status=0
  "$QM" scan --out "$out" "$home" $bad >/dev/null 2>"$tmp/e" || status=$?
  [ "$status" = 2 ] || flag "$bad: status $status"
  [ "$(wc -l <"$tmp/e")" -ge 1 ] && ! grep -q "^usage: qm scan" <(head -1 "$tmp/e") || flag "$bad: $(head -1 "$tmp/e")"
done
"$QM" scan --quiet --out "$out" "$home" --exclude "$tmp/unplugged" >/dev/null 2>"$tmp/e" || flag "a missing folder rule failed"
grep -qxF "There is no folder $tmp/unplugged now; it is left out wherever it appears." "$tmp/e" || flag "no note: $(cat "$tmp/e")"
finish
