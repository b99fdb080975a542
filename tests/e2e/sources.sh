#!/usr/bin/env bash
# qm sources: the suggestions for a fixture home folder, and no real mount of
# this machine offered unless it sits directly in a volume root.
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

home="$tmp/home"
mkdir -p "$home/Pictures/Photos Library.photoslibrary" "$home/Pictures/Old.PHOTOSLIBRARY" "$home/Pictures/Trips" \
         "$home/Library/Mobile Documents" \
         "$home/Library/CloudStorage/OneDrive-Personal" "$home/Library/CloudStorage/Dropbox" \
         "$home/Library/CloudStorage/.Trash" "$home/Library/CloudStorage/com.apple.FileProvider" \
         "$home/Library/CloudStorage/OneDrive-CloudTemp" "$home/Library/CloudStorage/SomeOtherSync"

out=$(HOME="$home" "$QM" sources) || fail "qm sources exited with $?"
[ "$(printf '%s\n' "$out" | wc -l)" -eq 1 ] || fail "more than one line: $out"

# Everything up to the drives, which depend on this machine.
lib='"note":"Photos library on this computer"}'
expected="[{\"name\":\"Old.PHOTOSLIBRARY\",\"kind\":\"apple_photos\",\"path\":\"$home/Pictures/Old.PHOTOSLIBRARY\",$lib,"
expected+="{\"name\":\"Apple Photos\",\"kind\":\"apple_photos\",\"path\":\"$home/Pictures/Photos Library.photoslibrary\",$lib,"
expected+="{\"name\":\""
case "$out" in "$expected"*) ;; *) fail "libraries not first, in byte order: $out" ;; esac

rest=${out#"$expected"}
this_mac=",\"kind\":\"this_mac\",\"path\":\"$home\",\"note\":\"Desktop, Documents, Downloads and more\"},"
this_mac+="{\"name\":\"iCloud Drive\",\"kind\":\"icloud_drive\",\"path\":\"$home/Library/Mobile Documents/com~apple~CloudDocs\",\"note\":\"Folder kept by iCloud\"},"
this_mac+="{\"name\":\"Dropbox\",\"kind\":\"dropbox\",\"path\":\"$home/Library/CloudStorage/Dropbox\",\"note\":\"Folder kept by Dropbox\"},"
this_mac+="{\"name\":\"OneDrive\",\"kind\":\"onedrive\",\"path\":\"$home/Library/CloudStorage/OneDrive-Personal\",\"note\":\"Folder kept by OneDrive\"}"
case "$rest" in *"$this_mac"[],]*) ;; *) fail "this Mac, iCloud Drive and provider folders wrong: $out" ;; esac
after=${rest#*"$this_mac"}
[ "${after:0:1}" = "]" ] || [ "${after:0:1}" = "," ] || fail "unexpected text after the provider folders: $out"

# Whatever follows are drives only.
drives=${after#,}
drives=${drives%]}
if [ -n "$drives" ]; then
  leftover=$(printf '%s' "$drives" | sed -E 's/\{"name":"[^"]*","kind":"drive","path":"[^"]*","note":"(Drive|Network drive)"\},?//g')
  [ -z "$leftover" ] || fail "something other than drives after the provider folders: $leftover"
fi

# Real mounts of this machine that are not directly in a volume root are never offered.
login=$(id -un 2>/dev/null || true)
direct_in_root() {
  local p=$1 root
  for root in /Volumes ${login:+"/media/$login" "/run/media/$login"} /mnt; do
    case "$p" in "$root"/*) [[ "${p#"$root"/}" != */* ]] && return 0 ;; esac
  done
  return 1
}
checked=0
while read -r _ point _; do
  point=$(printf '%b' "${point//\\/\\0}")  # the table's octal escapes
  case "$point" in *'"'*|*\\*) continue ;; esac
  direct_in_root "$point" && continue
  checked=$((checked + 1))
  case "$out" in *"\"kind\":\"drive\",\"path\":\"$point\""*) fail "offered $point, which is not in a volume root" ;; esac
done < /proc/self/mounts
[ "$checked" -gt 0 ] || fail "read no mount of this machine"

# Every drive offered lies directly in a volume root.
while IFS= read -r p; do
  [ -z "$p" ] && continue
  direct_in_root "$p" || fail "drive $p is not directly in a volume root"
done < <(printf '%s' "$out" | grep -o '"kind":"drive","path":"[^"]*"' | sed -E 's/.*"path":"([^"]*)"$/\1/')

# Without HOME, discovery runs on "/".
out=$(env -u HOME "$QM" sources) || fail "qm sources without HOME exited with $?"
case "$out" in *"\"kind\":\"this_mac\",\"path\":\"/\","*) ;; *) fail "HOME unset did not use /: $out" ;; esac

echo "sources: ok"
