#!/usr/bin/env bash
# qm hash: the same lines as b3sum for plain files, and a failed read reported
# on stderr with exit status 1 while the other paths are still hashed.
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

cd "$tmp"
: > empty
printf 'hello' > small
head -c 1048577 /dev/urandom > 'just over one MiB'
head -c 5000 /dev/urandom > 'back\slash'

files=(empty small 'just over one MiB' 'back\slash' "$tmp/small")
ours=$("$QM" hash "${files[@]}") || fail "qm hash exited with $?"
theirs=$(b3sum "${files[@]}")
[ "$ours" = "$theirs" ] || fail "qm hash and b3sum differ:
$ours
---
$theirs"

mkdir -p pkg/sub
printf 'x' > pkg/sub/f
expected=$(printf 'sub/f\0\001\0\0\0\0\0\0\0x' | b3sum --no-names)
[ "$("$QM" hash pkg)" = "$expected  pkg" ] || fail "a folder is not hashed as a package"

set +e
out=$("$QM" hash small missing empty 2>"$tmp/err")
status=$?
set -e
[ "$status" -eq 1 ] || fail "exit status $status for a missing path, expected 1"
[ "$out" = "$(b3sum small empty)" ] || fail "the other paths were not hashed: $out"
[ "$(wc -l < "$tmp/err")" -eq 1 ] && grep -q 'missing' "$tmp/err" || fail "no one-line message naming the path: $(cat "$tmp/err")"

"$QM" hash >/dev/null 2>&1 && fail "qm hash without paths succeeded"
echo ok
