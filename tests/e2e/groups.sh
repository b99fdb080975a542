#!/usr/bin/env bash
# qm groups end to end: the copy groups of a kept scan in its three forms, with
# a name holding the byte 0xFF, one with a line break and one with an escape,
# against jdupes's groups of the same tree; the folders it refuses; qm render
# given a scan folder.
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
export XDG_DATA_HOME="$tmp/data"

# No empty, hidden or junk files: qm leaves those out and jdupes would not.
mkdir -p "$tmp/src/a/sub" "$tmp/src/b" "$tmp/out"
ff=$'\xff'
printf 'the same photo' >"$tmp/src/a/photo.jpg"
printf 'the same photo' >"$tmp/src/b/photo.jpg"
printf 'the same photo' >"$tmp/src/a/$ff.jpg"
printf 'the same photo' >"$tmp/src/b/new"$'\n'"line.jpg"
printf 'a document' >"$tmp/src/a/doc.pdf"
ln "$tmp/src/a/doc.pdf" "$tmp/src/a/sub/doc link.pdf"
printf 'a document' >"$tmp/src/b/esc"$'\e'"[2J.pdf"
head -c 5000 /dev/urandom >"$tmp/src/b/big.bin"
cp "$tmp/src/b/big.bin" "$tmp/src/a/big, copy.bin"
printf 'one of a kind' >"$tmp/src/a/unique.txt"

"$QM" scan --quiet --out "$tmp/out" "$tmp/src/a" "$tmp/src/b" >/dev/null 2>"$tmp/err" ||
  fail "scan failed: $(cat "$tmp/err")"
folder=$(echo "$tmp/out"/*)
[ -f "$folder/catalogue.sqlite" ] || fail "no scan folder in $tmp/out"

for format in text json csv; do
  flag=(); [ "$format" = text ] || flag=("--$format")
  "$QM" groups "$folder" "${flag[@]}" >"$tmp/groups.$format" 2>"$tmp/err" || fail "qm groups --$format: $(cat "$tmp/err")"
  [ -s "$tmp/err" ] && fail "qm groups --$format wrote to stderr: $(cat "$tmp/err")"
done
# jdupes -H: hard links are copies to qm too.
if command -v jdupes >/dev/null; then
  jdupes -r -H -0 -q "$tmp/src" >"$tmp/jdupes.out"
else
  echo "groups e2e: jdupes is not installed; the groups are compared with the tree's own" >&2
  printf '%s\0' "$tmp/src/b/big.bin" "$tmp/src/a/big, copy.bin" "" "$tmp/src/a/photo.jpg" "$tmp/src/b/photo.jpg" \
    "$tmp/src/a/$ff.jpg" "$tmp/src/b/new"$'\n'"line.jpg" "" "$tmp/src/a/doc.pdf" "$tmp/src/a/sub/doc link.pdf" \
    "$tmp/src/b/esc"$'\e'"[2J.pdf" >"$tmp/jdupes.out"
fi

python3 - "$tmp" <<'EOF'
import csv, io, json, sys
tmp = sys.argv[1]
def eq(got, want, what):
    if got != want:
        sys.exit(f"FAIL: {what}:\n got  {got!r}\n want {want!r}")

# jdupes -0: each name ends in NUL, each group with one more.
raw = open(f"{tmp}/jdupes.out", "rb").read()
theirs = {frozenset(g.strip(b"\0").split(b"\0")) for g in raw.split(b"\0\0") if g.strip(b"\0")}
eq(len(theirs), 3, "jdupes's groups")
lossy = {frozenset(p.decode("utf-8", "replace") for p in g) for g in theirs}

# The text form: a paragraph per group, paths in their own bytes with controls escaped.
text = open(f"{tmp}/groups.text", "rb").read()
paragraphs = text.rstrip(b"\n").split(b"\n\n")
headings = [p.split(b"\n")[0].decode() for p in paragraphs]
eq(headings, ["2 copies of 5 KB (5,000 bytes) each; removing the extra one frees 5 KB (5,000 bytes).",
              "4 copies of 14 bytes each; removing the 3 extra frees 42 bytes.",
              "3 copies of 10 bytes each; removing the 2 extra frees 10 bytes."], "headings")
groups = [p.split(b"\n")[1:] for p in paragraphs]
unescaped = [[p.replace(b"\\n", b"\n").replace(b"\\e", b"\x1b") for p in g] for g in groups]
eq({frozenset(g) for g in unescaped}, theirs, "text groups against jdupes")
eq(b"\x1b" in text, False, "an escape reached the output")
# The copy kept is the first place's, in the order the walk found it.
for g in groups:
    eq(g[0].startswith(f"{tmp}/src/a/".encode()), True, f"first of {g}")

# JSON: one group per line, lossy UTF-8, the same order.
lines = open(f"{tmp}/groups.json", encoding="utf-8").read().splitlines()
objects = [json.loads(l) for l in lines]
eq([list(o) for o in objects], [["digest", "size", "paths", "freed_bytes"]] * 3, "JSON members")
eq([(o["size"], o["freed_bytes"]) for o in objects], [(5000, 5000), (14, 42), (10, 10)], "JSON sizes")
eq({frozenset(o["paths"]) for o in objects}, lossy, "JSON groups against jdupes")
eq([o["paths"][0] for o in objects], [g[0].decode("utf-8", "replace") for g in groups], "JSON order")
eq(all(len(o["digest"]) == 64 and int(o["digest"], 16) >= 0 for o in objects), True, "digests")

# CSV: RFC 4180, a row per file.
body = open(f"{tmp}/groups.csv", "rb").read().decode("utf-8")
eq(body.count("\r\n"), 1 + 9, "CRLF line ends")
rows = list(csv.reader(io.StringIO(body, newline="")))
eq(rows[0], ["digest", "size", "freed_bytes", "path"], "CSV header")
by_digest = {}
for digest, size, freed, path in rows[1:]:
    by_digest.setdefault(digest, []).append(path)
eq({frozenset(g) for g in by_digest.values()}, lossy, "CSV groups against jdupes")
eq(list(by_digest), [o["digest"] for o in objects], "CSV order")
EOF

# The path printed is the file's own: ls finds it.
path=$(grep -a "$ff" "$tmp/groups.text")
[ "$path" = "$tmp/src/a/$ff.jpg" ] || fail "the 0xFF name printed as $(printf %q "$path")"
ls -- "$path" >/dev/null || fail "ls cannot find $(printf %q "$path")"

# ---- Folders it refuses: one sentence, status 1 ----
expect() {
  local want_status=$1 want=$2
  shift 2
  set +e
  "$QM" groups "$@" >"$tmp/o" 2>"$tmp/e"
  local status=$?
  set -e
  [ "$status" = "$want_status" ] || fail "qm groups $*: status $status"
  [ -s "$tmp/o" ] && fail "qm groups $*: wrote to stdout"
  [ -z "$want" ] || [ "$(cat "$tmp/e")" = "$want" ] || fail "qm groups $*: $(cat "$tmp/e")"
}
expect 1 "Quillmoor cannot find the scan folder $tmp/missing." "$tmp/missing"
expect 1 "$tmp/src holds no catalogue.sqlite: it is not a scan folder, or its scan was not written." "$tmp/src"
mkdir "$tmp/broken" && printf 'not a database at all' >"$tmp/broken/catalogue.sqlite"
expect 1 "The catalogue of the scan in $tmp/broken is damaged, so its copies cannot be listed." "$tmp/broken"
for args in "" "$folder $folder" "$folder --json --csv" "--bogus $folder"; do
  # shellcheck disable=SC2086
  expect 2 "" $args
  grep -q '^usage: qm' "$tmp/e" || fail "qm groups $args: no usage"
done

# ---- A scan from before the copy groups were kept ----
if command -v sqlite3 >/dev/null; then
  cp -r "$folder" "$tmp/old"
  sqlite3 "$tmp/old/catalogue.sqlite" 'drop table copy_group; drop table file_path_bytes'
  "$QM" groups "$tmp/old" --json >"$tmp/old.json" 2>"$tmp/e" || fail "old catalogue: $(cat "$tmp/e")"
  grep -q '^This scan was kept by an older Quillmoor' "$tmp/e" || fail "old catalogue: no note: $(cat "$tmp/e")"
  # The hard link is counted as if it took space.
  grep -q '"size":10,.*"freed_bytes":20}' "$tmp/old.json" || fail "old catalogue: $(cat "$tmp/old.json")"
fi

# ---- A scan without copies ----
mkdir -p "$tmp/single" "$tmp/out2"
printf 'alone' >"$tmp/single/one.txt"
"$QM" scan --quiet --out "$tmp/out2" "$tmp/single" >/dev/null
single=$(echo "$tmp/out2"/*)
[ "$("$QM" groups "$single")" = "No copies found in this scan." ] || fail "no copies: $("$QM" groups "$single")"
[ -z "$("$QM" groups "$single" --json)" ] || fail "no copies, JSON"
[ "$("$QM" groups "$single" --csv)" = $'digest,size,freed_bytes,path\r' ] || fail "no copies, CSV"

# ---- qm render takes the scan folder for its report.json ----
"$QM" render "$folder" --format json >"$tmp/from-folder" || fail "render of the folder failed"
cmp -s "$tmp/from-folder" <("$QM" render "$folder/report.json" --format json) || fail "render of the folder differs"

echo "groups e2e: ok"
