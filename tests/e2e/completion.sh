#!/usr/bin/env bash
# qm's bash completion: a table of command lines and what completing their
# last word offers.
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
: "${QM_ROOT:?QM_ROOT must name the source tree}"
source "$QM_ROOT/cli/qm.bash-completion"

mkdir -p "$tmp/Photos" "$tmp/Pictures" "$tmp/out"
: >"$tmp/Pictures.txt"
cd "$tmp"

# complete LINE: what completing the line's last word offers, sorted, one line.
complete_line() {
  read -r -a COMP_WORDS <<<"$1"
  [[ $1 == *" " ]] && COMP_WORDS+=("")
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMPREPLY=()
  _qm 2>/dev/null
  printf '%s\n' "${COMPREPLY[@]}" | sort | tr '\n' ' ' | sed 's/ $//'
}

check() {  # LINE WANT
  local got
  got=$(complete_line "$1")
  [ "$got" = "$2" ] || flag "completing '$1': got '$got', want '$2'"
}

check "qm s" "scan scans sources"
check "qm co" "compare"
check "qm --v" "--version"
check "qm help gr" "groups"
check "qm scan --ex" "--exclude --exclude-name"
check "qm scan --no" "--no-cache"
check "qm render --format h" "html"
check "qm render x --format " "html json md sentences"
check "qm scan Pic" "Pictures"
check "qm scan --exclude Ph" "Photos"
check "qm scan --exclude-name Ph" ""
check "qm scan --name Ph" ""
check "qm describe Pic" "Pictures Pictures.txt"
check "qm groups --c" "--csv"
check "qm compare --" "-- --json"
check "qm scans " ""
finish
