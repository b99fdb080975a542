#!/usr/bin/env bash
# The front door's package installs, with apt-get, sudo, dpkg-query and id
# played by stand-ins: root or sudo (with or without a password, on a terminal
# or not), apt's output kept in its log unless an install fails, and the
# package lists fetched when there are none or when an install fails on stale ones.
set -uo pipefail
root="${QM_ROOT:-$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)}"
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
failures=0
fail() { printf 'FAIL: %s\n' "$*" >&2; failures=$((failures + 1)); }

mkdir -p "$tmp/bin" "$tmp/lists/empty" "$tmp/lists/fetched"
: >"$tmp/lists/fetched/deb.debian.org_debian_dists_bookworm_InRelease"
: >"$tmp/lists/empty/lock"
cat >"$tmp/bin/id" <<'STAND_IN'
#!/bin/sh
echo "$FAKE_UID"
STAND_IN
cat >"$tmp/bin/dpkg-query" <<'STAND_IN'
#!/bin/sh
for p in $FAKE_INSTALLED; do [ "$p" = "$3" ] && { printf installed; exit 0; }; done
exit 1
STAND_IN
cat >"$tmp/bin/sudo" <<'STAND_IN'
#!/bin/sh
echo "sudo $1" >>"$FAKE_CALLS"
if [ "$1" = -n ]; then
  shift
  [ "$FAKE_SUDO" = nopasswd ] || { echo "sudo: a password is required" >&2; exit 1; }
else
  [ "$FAKE_SUDO" = password ] || exit 1
  [ -t 0 ] || { echo "sudo: no terminal to ask on" >&2; exit 1; }
fi
exec "$@"
STAND_IN
# Prints what dpkg would, line by line; an install fails FAKE_FAILS times first.
cat >"$tmp/bin/apt-get" <<'STAND_IN'
#!/bin/bash
verb=""
for a in "$@"; do case "$a" in update | install) verb=$a ;; esac; done
echo "apt-get $verb DEBIAN_FRONTEND=${DEBIAN_FRONTEND:-}" >>"$FAKE_CALLS"
for i in $(seq 300); do echo "Selecting previously unselected package number $i."; done
if [ "$verb" = install ]; then
  n=$(cat "$FAKE_CALLS.fails" 2>/dev/null || echo 0)
  if [ "$n" -lt "${FAKE_FAILS:-0}" ]; then
    echo $((n + 1)) >"$FAKE_CALLS.fails"
    echo "E: Unable to locate package number $n"
    exit 100
  fi
fi
exit 0
STAND_IN
chmod +x "$tmp/bin"/*

# install CASE UID SUDO LISTS FAILS TERMINAL: runs ensure_packages for a and b
# (b is already there when CASE ends in "-b"), with the stand-ins first on PATH.
install() {
  local name=$1 uid=$2 sudo_mode=$3 lists=$4 fails=$5 terminal=$6 installed=""
  [[ $name == *-b ]] && installed=b
  rm -f "$tmp/calls" "$tmp/calls.fails" "$tmp/apt.log"
  : >"$tmp/calls"
  local run="source '$root/quillmoor'; apt_log='$tmp/apt.log'; apt_lists='$tmp/lists/$lists'; ensure_packages a b"
  local env=(env PATH="$tmp/bin:$PATH" FAKE_UID="$uid" FAKE_SUDO="$sudo_mode" FAKE_FAILS="$fails"
             FAKE_INSTALLED="$installed" FAKE_CALLS="$tmp/calls")
  if [ "$terminal" = yes ]; then
    # On a terminal: script gives the run one, and mixes its output into the typescript.
    "${env[@]}" script -qec "bash -c \"$run\" 2>'$tmp/err'" /dev/null >"$tmp/out" </dev/null
  else
    "${env[@]}" bash -c "$run" >"$tmp/out" 2>"$tmp/err" </dev/null
  fi
  status=$?
  calls=$(paste -sd ' ' "$tmp/calls" | sed 's/ DEBIAN_FRONTEND=noninteractive//g')
}

# case              uid   sudo      lists    fails terminal  status  calls
cases=(
  "root              0     none      fetched  0     no        0       apt-get install"
  "root-lists        0     none      empty    0     no        0       apt-get update apt-get install"
  "stale-lists       0     none      fetched  1     no        0       apt-get install apt-get update apt-get install"
  "sudo-nopasswd     1000  nopasswd  fetched  0     no        0       sudo -n sudo -n apt-get install"
  "sudo-terminal     1000  password  fetched  0     yes       0       sudo -n sudo bash apt-get install"
  "sudo-no-terminal  1000  password  fetched  0     no        1       sudo -n"
  "no-sudo-rights    1000  none      fetched  0     no        1       sudo -n"
  "install-fails     0     none      fetched  2     no        1       apt-get install apt-get update apt-get install"
  "one-missing-b     0     none      fetched  0     no        0       apt-get install"
)
for row in "${cases[@]}"; do
  read -r name uid sudo_mode lists fails terminal want_status want_calls <<<"$row"
  install "$name" "$uid" "$sudo_mode" "$lists" "$fails" "$terminal"
  [ "$status" -eq "$want_status" ] || fail "$name: status $status, want $want_status: $(cat "$tmp/err")"
  [ "$calls" = "$want_calls" ] || fail "$name: calls '$calls', want '$want_calls'"
  grep -q 'Selecting previously' "$tmp/out" && fail "$name: apt's output reached standard output"
  if [ "$want_status" -eq 0 ]; then
    grep -q 'Selecting previously' "$tmp/err" && fail "$name: apt's output reached standard error"
    want="quillmoor: installing a b (apt-get's output goes to $tmp/apt.log)"
    [[ $name == *-b ]] && want="quillmoor: installing a (apt-get's output goes to $tmp/apt.log)"
    [ "$(head -n 1 "$tmp/err")" = "$want" ] || fail "$name: said $(cat "$tmp/err")"
    lines=$(grep -c 'Selecting previously' "$tmp/apt.log" 2>/dev/null)
    [ "${lines:-0}" -ge 300 ] || fail "$name: the log misses apt's output"
    grep -q "DEBIAN_FRONTEND=noninteractive" "$tmp/calls" || fail "$name: apt-get was free to ask questions"
  fi
done

# The sentences.
install no-sudo-rights 1000 none fetched 0 no
[ "$(cat "$tmp/err")" = "quillmoor: these packages are missing: a b. Install them as root (apt-get install a b), or run this as a user who may use sudo." ] ||
  fail "no sudo: said $(cat "$tmp/err")"
install sudo-terminal 1000 password fetched 0 yes
grep -q '^quillmoor: sudo asks for your password' "$tmp/err" || fail "sudo on a terminal: said $(cat "$tmp/err")"
install install-fails 0 none fetched 2 no
grep -q "^quillmoor: could not install a b with apt-get (exit status 100). The end of $tmp/apt.log:\$" "$tmp/err" ||
  fail "failed install: said $(head -n 3 "$tmp/err")"
grep -q '^E: Unable to locate package number 1$' "$tmp/err" || fail "failed install: the log's end is not shown"
[ "$(wc -l <"$tmp/err")" -le 30 ] || fail "failed install: more than the log's end is shown"
env PATH="$tmp/bin:$PATH" FAKE_UID=0 FAKE_INSTALLED="a b" FAKE_CALLS="$tmp/calls" \
  bash -c "source '$root/quillmoor'; ensure_packages a b" >"$tmp/out" 2>"$tmp/err" </dev/null ||
  fail "nothing missing: status $?"
[ -s "$tmp/out" ] || [ -s "$tmp/err" ] && fail "nothing missing: said $(cat "$tmp/out" "$tmp/err")"

# The build, with cmake and nproc played by stand-ins: configured once, as QM_BUILD_TYPE says
# (Release by default), as many jobs as processors (2 when nproc cannot tell), and nothing on
# standard output, which carries qm's alone.
cat >"$tmp/bin/cmake" <<'STAND_IN'
#!/bin/bash
echo "cmake $*" >>"$FAKE_CALLS"
echo "-- Build files have been written"
while [ $# -gt 0 ]; do
  [ "$1" = -B ] && mkdir -p "$2" && : >"$2/CMakeCache.txt"
  shift
done
exit 0
STAND_IN
cat >"$tmp/bin/nproc" <<'STAND_IN'
#!/bin/sh
[ "$FAKE_NPROC" != - ] || exit 1
echo "$FAKE_NPROC"
STAND_IN
chmod +x "$tmp/bin/cmake" "$tmp/bin/nproc"
# case        type     nproc  configured  calls ({src} and {build}: the folders)
builds=(
  "fresh        -        7      no          cmake -S {src} -B {build} -DCMAKE_BUILD_TYPE=Release;cmake --build {build} -j 7 --target qm"
  "configured   -        7      yes         cmake --build {build} -j 7 --target qm"
  "build-type   Debug    7      no          cmake -S {src} -B {build} -DCMAKE_BUILD_TYPE=Debug;cmake --build {build} -j 7 --target qm"
  "no-nproc     -        -      yes         cmake --build {build} -j 2 --target qm"
)
for row in "${builds[@]}"; do
  read -r name type cpus configured want <<<"$row"
  rm -rf "$tmp/build"
  : >"$tmp/calls"
  [ "$configured" = no ] || { mkdir -p "$tmp/build" && : >"$tmp/build/CMakeCache.txt"; }
  build_type=()
  [ "$type" = - ] || build_type=(QM_BUILD_TYPE="$type")
  env -u QM_BUILD_TYPE PATH="$tmp/bin:$PATH" FAKE_CALLS="$tmp/calls" FAKE_NPROC="$cpus" "${build_type[@]}" \
    bash -c "source '$root/quillmoor'; here='$tmp/src'; build='$tmp/build'; build_all --target qm" \
    >"$tmp/out" 2>"$tmp/err" </dev/null || fail "build $name: status $?: $(cat "$tmp/err")"
  want=${want//\{src\}/$tmp/src}
  want=${want//\{build\}/$tmp/build}
  calls=$(paste -sd ';' "$tmp/calls")
  [ "$calls" = "$want" ] || fail "build $name: calls '$calls', want '$want'"
  [ -s "$tmp/out" ] && fail "build $name: printed to standard output: $(cat "$tmp/out")"
done

# The README names every package of every list of the front door.
# shellcheck disable=SC2016
mapfile -t all < <(bash -c 'source "$1"; page_packages=(nodejs npm)
  for list in $(compgen -A variable | grep "_packages$"); do
    declare -n packages=$list
    printf "%s\n" "${packages[@]}"
  done' bash "$root/quillmoor")
[ "${#all[@]}" -ge 30 ] || fail "the front door's package lists: ${all[*]}"
for p in "${all[@]}"; do
  grep -qF "\`$p\`" "$root/README.md" || fail "the README does not name the package $p"
done

[ "$failures" -eq 0 ] || exit 1
echo "front door: all checks passed"
