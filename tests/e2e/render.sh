#!/usr/bin/env bash
# qm render: every rendering of the hand-written reports, the byte-for-byte
# JSON round trip, and the answers to files that are not reports.
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
# Each check reads its command's status itself, and a failed one lets the others run.
set +e
DIR=${QM_FIXTURES:?fixtures folder}/report

for name in empty family odd; do
  for format in json md html; do
    "$QM" render "$DIR/$name.json" --format "$format" >"$tmp/out" 2>"$tmp/err" || flag "$name $format: status $?"
    cmp -s "$tmp/out" "$DIR/$name.$format" || flag "$name.$format differs"
    [ -s "$tmp/err" ] && flag "$name $format wrote to stderr"
  done
  # Markdown is the default rendering.
  "$QM" render "$DIR/$name.json" | cmp -s - "$DIR/$name.md" || flag "$name default is not md"
done

# Rendering the rendered JSON again changes nothing.
"$QM" render "$DIR/family.json" --format json >"$tmp/again.json"
"$QM" render "$tmp/again.json" --format=json | cmp -s - "$DIR/family.json" || flag "second round trip differs"

expected='{"headline":"12,408 files in. 12,408 accounted for.","kinds":"11,200 photos, 800 videos, 307 documents and 101 other files.","findings":["3,800 extra copies. 48.2 GB, about US$12 a year.","7,405 exist in one place only.","6,000 are in Pictures but not on Travel SSD.","1 is only in the cloud and was not compared.","2 could not be read."]}'
got=$("$QM" render "$DIR/family.json" --format sentences)
[ "$got" = "$expected" ] || flag "sentences: $got"
[ "$("$QM" render "$DIR/family.json" --format sentences | wc -l)" = 1 ] || flag "sentences is not one line"

# A file that is not a report: its sentence on stderr, status 1, nothing on stdout.
check_bad() {
  local file=$1 sentence=$2
  "$QM" render "$file" >"$tmp/out" 2>"$tmp/err"
  local status=$?
  [ "$status" = 1 ] || flag "$file: status $status"
  [ -s "$tmp/out" ] && flag "$file: wrote to stdout"
  [ "$(cat "$tmp/err")" = "$sentence" ] || flag "$file: $(cat "$tmp/err")"
}
printf 'not json' >"$tmp/text.json"
check_bad "$tmp/text.json" "This is not a Quillmoor report: it is not valid JSON."
sed 's/"0.3.0"/"0.2.0"/' "$DIR/empty.json" >"$tmp/old.json"
check_bad "$tmp/old.json" "This report has schema version 0.2.0, and Quillmoor reads version 0.3.0 only."
sed '/"totals": {/,/}/d' "$DIR/family.json" >"$tmp/nototals.json"
check_bad "$tmp/nototals.json" "This is not a Quillmoor report: the member totals is missing."
check_bad "$tmp/missing.json" "Quillmoor cannot read $tmp/missing.json: No such file or directory."
# A folder stands for the report.json in it.
check_bad "$tmp" "Quillmoor cannot read $tmp/report.json: No such file or directory."

# Bad usage: status 2.
for args in "render" "render $DIR/empty.json --format pdf" "render $DIR/empty.json --format" \
            "render $DIR/empty.json $DIR/odd.json" "render --bogus $DIR/empty.json"; do
  # shellcheck disable=SC2086
  "$QM" $args >/dev/null 2>&1
  status=$?
  [ "$status" = 2 ] || flag "qm $args: status $status"
done

finish
