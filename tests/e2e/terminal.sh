#!/usr/bin/env bash
# What a terminal user meets: scans of one second all kept, a usage error as
# one sentence and the command's own usage, --opt=value, and why a file could
# not be hashed.
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

export XDG_DATA_HOME="$tmp/data"
scans="$tmp/data/app.quillmoor.Quillmoor/scans"

mkdir -p "$tmp/a" "$tmp/b" "$tmp/c"
for p in a b c; do printf 'same' >"$tmp/$p/1.jpg"; printf 'same' >"$tmp/$p/2.jpg"; done

# ---- Three scans at once: three folders, all listed, none replaced ----
for p in a b c; do "$QM" scan --quiet "$tmp/$p" >"$tmp/out.$p" 2>&1 & done
wait
mapfile -t folders < <(ls "$scans")
[ "${#folders[@]}" -eq 3 ] || fail "three scans left ${#folders[@]} folders: ${folders[*]}"
for p in a b c; do
  report="$(sed -n 's/^Report: //p' "$tmp/out.$p")"
  [ -f "$report" ] || fail "scan of $p: its report $report is not there"
  grep -q "$tmp/$p" "$(dirname "$report")/report.json" || fail "scan of $p: its folder holds another scan"
done
[ "$(sort -u <(for p in a b c; do sed -n 's/^Report: //p' "$tmp/out.$p"; done) | wc -l)" -eq 3 ] ||
  fail "two scans printed the same report"
[ "$("$QM" scans | wc -l)" -eq 3 ] || fail "qm scans: $("$QM" scans)"
# Folders of one second sort by their number, newest first.
old=2001-01-01T00-00-00Z
mkdir "$scans/$old" "$scans/$old-2" "$scans/$old-10"
[ "$("$QM" scans | cut -d' ' -f1 | tail -3 | tr '\n' ' ')" = "$old-10 $old-2 $old " ] ||
  fail "qm scans order: $("$QM" scans)"

# ---- A data folder reached through a link works, and is its user's alone ----
mkdir -p "$tmp/real-data"
ln -s "$tmp/real-data" "$tmp/linked-data"
for run in first again; do
  (umask 022 && XDG_DATA_HOME="$tmp/linked-data" "$QM" scan --json "$tmp/a" >"$tmp/$run.json" 2>"$tmp/e") ||
    fail "scan through a linked data folder ($run): $(cat "$tmp/e")"
  grep -q 'digest cache' "$tmp/e" && fail "the digest cache was refused ($run): $(cat "$tmp/e")"
done
data="$tmp/real-data/app.quillmoor.Quillmoor"
[ "$(find "$data/scans" -mindepth 1 -maxdepth 1 | wc -l)" -eq 2 ] || fail "two scans through the link: $(ls "$data/scans")"
for f in "$data" "$data/scans" "$data"/scans/*; do
  [ "$(stat -c %a "$f")" = 700 ] || fail "$f has mode $(stat -c %a "$f")"
done
for f in "$data"/digests.cache* "$data"/scans/*/*; do
  [ "$(stat -c %a "$f")" = 600 ] || fail "$f has mode $(stat -c %a "$f")"
done

# A data folder this user may not write in: one sentence before the long work.
as_unprivileged
mkdir -p "$tmp/shut-data"
chmod 555 "$tmp/shut-data"
chmod 755 "$tmp/a"
set +e
"${as_user[@]}" env XDG_DATA_HOME="$tmp/shut-data" "$qm_here" scan --quiet "$tmp/a" >/dev/null 2>"$tmp/e"; status=$?
set -e
[ "$status" -eq 1 ] &&
  [ "$(cat "$tmp/e")" = "Quillmoor cannot write the scan into $tmp/shut-data/app.quillmoor.Quillmoor/scans: Permission denied." ] ||
  fail "unwritable data folder: $status $(cat "$tmp/e")"

# ---- Usage errors: one sentence, then that command's usage (status 2) ----
while IFS='|' read -r args sentence usage; do
  set +e
  # shellcheck disable=SC2086
  "$QM" $args >/dev/null 2>"$tmp/e"; status=$?
  set -e
  [ "$status" -eq 2 ] || fail "qm $args: status $status"
  [ "$(head -1 "$tmp/e")" = "$sentence" ] || fail "qm $args: first line $(head -1 "$tmp/e")"
  [ "$(sed -n 2p "$tmp/e")" = "$usage" ] || fail "qm $args: usage line $(sed -n 2p "$tmp/e")"
  [ "$(wc -l <"$tmp/e")" -le 6 ] || fail "qm $args: the whole usage of qm: $(cat "$tmp/e")"
done <<'EOF'
scans extra|qm scans takes no arguments, not extra.|usage: qm scans
scan --bogus x|qm scan has no option --bogus.|usage: qm scan [--name NAME] PATH [[--name NAME] PATH ...] [OPTIONS]
scan --threads=x x|--threads needs a whole number from 0 (automatic) to 1,024, not x.|usage: qm scan [--name NAME] PATH [[--name NAME] PATH ...] [OPTIONS]
render|qm render needs the report.json to read.|usage: qm render FILE|SCAN_FOLDER [--format json|md|html|sentences]
hash|qm hash needs at least one path.|usage: qm hash PATH...
EOF
set +e
"$QM" nosuch >/dev/null 2>"$tmp/e"; status=$?
set -e
[ "$status" -eq 2 ] && [ "$(head -1 "$tmp/e")" = "qm has no command called nosuch." ] &&
  grep -q '^usage: qm COMMAND' "$tmp/e" || fail "unknown command: $status $(cat "$tmp/e")"

# ---- --opt=value is --opt value ----
"$QM" scan --quiet --name=Shoebox --out="$tmp/eq" --threads=1 "$tmp/a" >"$tmp/o" 2>"$tmp/e" ||
  fail "--opt=value: $(cat "$tmp/e")"
grep -q '"name": "Shoebox"' "$tmp"/eq/*/report.json || fail "--name=Shoebox was not the name"
"$QM" render --format=sentences "$tmp"/eq/*/report.json | grep -q '"headline"' || fail "render --format=sentences"
# After --, "--name=x" is a path like any other.
set +e
"$QM" scan --out "$tmp/eq2" -- --name=x >/dev/null 2>"$tmp/e"; status=$?
set -e
[ "$status" -eq 1 ] && grep -q "cannot find --name=x" "$tmp/e" || fail "-- --name=x: $status $(cat "$tmp/e")"

# ---- qm hash says why it could not read ----
printf 'x' >"$tmp/locked"
chmod 000 "$tmp/locked"
mkfifo "$tmp/pipe"
while IFS='|' read -r path why; do
  set +e
  "$QM" hash "$path" >/dev/null 2>"$tmp/e"; status=$?
  set -e
  [ "$status" -eq 1 ] && [ "$(cat "$tmp/e")" = "Quillmoor could not read $path$why" ] ||
    fail "qm hash $path: $status $(cat "$tmp/e")"
done <<EOF
$tmp/none|: No such file or directory.
$tmp/pipe|, because it is neither a file nor a folder.
EOF
as_unprivileged
set +e
"${as_user[@]}" "$qm_here" hash "$tmp/locked" >/dev/null 2>"$tmp/e"; status=$?
set -e
[ "$status" -eq 1 ] && [ "$(cat "$tmp/e")" = "Quillmoor could not read $tmp/locked: Permission denied." ] ||
  fail "locked: $status $(cat "$tmp/e")"

echo ok
