# Sourced by every script here: strict mode, the qm under test, a private
# folder for the script's files, and the two ways a check fails.
set -euo pipefail

: "${QM:?QM must name the qm binary}"

# Resolved, so that paths qm prints (always resolved) compare equal to ours.
tmp="$(cd "$(mktemp -d)" && pwd -P)"
# Tests take permissions away; the folder must still go.
trap 'chmod -R u+rwX "$tmp" 2>/dev/null; rm -rf "$tmp"' EXIT

# fail SENTENCE: the script stops here.
fail() { printf 'FAIL: %s\n' "$*" >&2; exit 1; }

# flag SENTENCE: counted, and the script goes on to its other checks; `finish`
# then ends it with status 1.
failures=0
flag() {
  printf 'FAIL: %s\n' "$*" >&2
  failures=$((failures + 1))
}
finish() {
  if [ "$failures" -ne 0 ]; then
    printf '%s check(s) failed\n' "$failures" >&2
    exit 1
  fi
  echo ok
}

# Root reads every file and folder, so a test of what a person may not read
# runs qm through "${as_user[@]}" as nobody, from $qm_here (a copy in $tmp
# when nobody cannot reach the build). Both stay plain when not root.
as_user=()
qm_here=$QM
as_unprivileged() {
  [ "$(id -u)" -eq 0 ] || return 0
  as_user=(setpriv --reuid=65534 --regid=65534 --clear-groups)
  chmod 755 "$tmp"
  if ! "${as_user[@]}" test -x "$QM"; then
    cp "$QM" "$tmp/qm"
    qm_here=$tmp/qm
  fi
}
