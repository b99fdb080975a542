#!/usr/bin/env bash
# qm describe: one line of JSON per path, the sentence on stderr when it fails.
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
# Each check reads its command's status itself, and a failed one lets the others run.
set +e

home=$tmp/home
cs="$home/Library/CloudStorage"
mkdir -p "$home/Pictures" "$home/Library/Mobile Documents/com~apple~CloudDocs/Scans" \
  "$cs/Dropbox/Photos" "$cs/GoogleDrive-ann@example.com/My Drive" "$cs/OneDrive-AcmeCorp" \
  "$home/Trip.photoslibrary/originals" "$home/takeout-20240101T000000Z-001/Takeout/Google Photos" \
  "$home/say \"hi\"" "$home/bad"$'\xff'
echo text >"$home/notes.txt"

check() {  # check NAME EXPECTED_STATUS EXPECTED_STDOUT EXPECTED_STDERR -- command...
  local name=$1 want_status=$2 want_out=$3 want_err=$4
  shift 5
  local out err status
  out=$("$@" 2>"$tmp/err")
  status=$?
  err=$(cat "$tmp/err")
  if [[ $status != "$want_status" || $out != "$want_out" || $err != "$want_err" ]]; then
    flag "$name: status $status (want $want_status)"
    echo "  stdout: $out"
    echo "  want:   $want_out"
    echo "  stderr: $err"
    echo "  want:   $want_err"
  fi
}

with_home() { HOME=$home "$QM" "$@"; }
without_home() { env -u HOME "$QM" "$@"; }

# The home folder is this Mac, named after the computer.
out=$(with_home describe "$home/")
if [[ $out != '{"name":"'?*'","kind":"this_mac","path":"'"$home/"'","blocked":false}' ]]; then
  flag "home: $out"
fi

check home-unset 0 '{"name":"home","kind":"folder","path":"'"$home"'","blocked":false}' '' -- \
  without_home describe "$home"
check folder 0 '{"name":"Pictures","kind":"folder","path":"'"$home"'/Pictures","blocked":false}' '' -- \
  with_home describe "$home/Pictures"
check relative 0 '{"name":"Pictures","kind":"folder","path":"./Pictures/../Pictures","blocked":false}' '' -- \
  bash -c 'cd "$1" && HOME="$1" "$2" describe ./Pictures/../Pictures' _ "$home" "$QM"
check icloud 0 '{"name":"iCloud Drive","kind":"icloud_drive","path":"'"$home"'/Library/Mobile Documents/com~apple~CloudDocs","blocked":false}' '' -- \
  with_home describe "$home/Library/Mobile Documents/com~apple~CloudDocs"
check icloud-sub 0 '{"name":"iCloud Drive Scans","kind":"icloud_drive","path":"'"$home"'/Library/Mobile Documents/com~apple~CloudDocs/Scans","blocked":false}' '' -- \
  with_home describe "$home/Library/Mobile Documents/com~apple~CloudDocs/Scans"
check dropbox 0 '{"name":"Dropbox Photos","kind":"dropbox","path":"'"$cs"'/Dropbox/Photos","blocked":false}' '' -- \
  with_home describe "$cs/Dropbox/Photos"
check google-drive 0 '{"name":"Google Drive","kind":"google_drive","path":"'"$cs"'/GoogleDrive-ann@example.com/My Drive","blocked":false}' '' -- \
  with_home describe "$cs/GoogleDrive-ann@example.com/My Drive"
check onedrive 0 '{"name":"OneDrive Acme Corp","kind":"onedrive","path":"'"$cs"'/OneDrive-AcmeCorp","blocked":false}' '' -- \
  with_home describe "$cs/OneDrive-AcmeCorp"
check photos 0 '{"name":"Trip","kind":"apple_photos","path":"'"$home"'/Trip.photoslibrary","blocked":false}' '' -- \
  with_home describe "$home/Trip.photoslibrary"
check takeout 0 '{"name":"Google Takeout","kind":"google_takeout","path":"'"$home"'/takeout-20240101T000000Z-001","blocked":false}' '' -- \
  without_home describe "$home/takeout-20240101T000000Z-001"
check json-escape 0 '{"name":"say \"hi\"","kind":"folder","path":"'"$home"'/say \"hi\"","blocked":false}' '' -- \
  with_home describe "$home/say \"hi\""
check not-utf8 0 '{"name":"'"$home/bad"$'\xef\xbf\xbd''","kind":"folder","path":"'"$home/bad"$'\xef\xbf\xbd''","blocked":false}' '' -- \
  with_home describe "$home/bad"$'\xff'

check file 1 '' "$home/notes.txt is a file. Add the folder it is in." -- \
  with_home describe "$home/notes.txt"
check missing 1 '' "Quillmoor cannot find $home/gone. If it is on a drive, connect the drive and add it again." -- \
  with_home describe "$home/gone"
check icloud-off 1 '' 'iCloud Drive is off on this Mac. Turn it on in System Settings, then add it again.' -- \
  with_home describe "$tmp/other/Library/Mobile Documents/com~apple~CloudDocs"

# A folder the program may not read is accepted and flagged as blocked. Root may
# read every folder, so then the check runs as nobody (from a copy of qm when
# nobody cannot reach the build).
as_unprivileged
mkdir -p "$home/Locked"
chmod 000 "$home/Locked"
check blocked 0 '{"name":"Locked","kind":"folder","path":"'"$home"'/Locked","blocked":true}' '' -- \
  "${as_user[@]}" env HOME="$home" "$qm_here" describe "$home/Locked"
chmod 755 "$home/Locked"

usage=$("$QM" 2>&1 >/dev/null)
check no-arguments 2 '' "$usage" -- "$QM"
check unknown-command 2 '' "qm has no command called nonsense."$'\n'"$usage" -- "$QM" nonsense
# A command's usage error shows that command's usage, not every command's.
describe_usage=$'usage: qm describe PATH\nRun qm help describe for what it does and its options.'
check describe-no-path 2 '' "qm describe takes one path."$'\n'"$describe_usage" -- "$QM" describe
check describe-two-paths 2 '' "qm describe takes one path."$'\n'"$describe_usage" -- "$QM" describe "$home" "$home"

finish
