#!/usr/bin/env bash
# The Debian package of a build, made with cpack and read back with dpkg-deb:
# its control fields, exactly the expected files with their modes, the
# metainfo and desktop entry it carries validated, its binaries runnable.
# With QM_PACKAGE_INSTALL_TEST=1 (slow: root, debootstrap and a Debian mirror,
# QM_DEBIAN_MIRROR or deb.debian.org), it is also installed with apt-get into
# a fresh Debian 12, run there and purged, and must leave nothing behind.
#   package_test.sh BUILD_DIR
# Exits 77 (skipped) when the tools or the window are missing.
set -uo pipefail
build=$(realpath "${1:?usage: package_test.sh BUILD_DIR}")
failures=0
fail() { printf 'FAIL: %s\n' "$*" >&2; failures=$((failures + 1)); }
skip() { echo "package: skipped: $*"; exit 77; }

for tool in cpack dpkg-deb dpkg-shlibdeps file; do
  command -v "$tool" >/dev/null || skip "$tool is missing (the front door's test installs it)"
done
[ "${QM_WINDOW:-ON}" = ON ] || skip "the window is not built in $build, so the package would lack it"

tmp=$(mktemp -d)
mounted=""
cleanup() {
  [ -z "$mounted" ] || umount "$mounted" 2>/dev/null || umount -l "$mounted"
  rm -rf --one-file-system "$tmp"
}
trap cleanup EXIT

# Into a folder of its own, so a package made by ./quillmoor package is left alone.
if ! (cd "$build" && cpack -G DEB -B "$tmp/out") >"$tmp/cpack.log" 2>&1; then
  cat "$tmp/cpack.log" >&2
  echo "FAIL: cpack could not make the package" >&2
  exit 1
fi
shopt -s nullglob
debs=("$tmp/out"/*.deb)
shopt -u nullglob
[ "${#debs[@]}" -eq 1 ] || { echo "FAIL: cpack made ${#debs[@]} packages: ${debs[*]}" >&2; exit 1; }
deb=${debs[0]}

version=$("$build/qm" --version | sed -n 's/^qm (Quillmoor) //p')
arch=$(dpkg --print-architecture)
[ -n "$version" ] || fail "qm --version names no version"
[ "${deb##*/}" = "quillmoor_${version}_${arch}.deb" ] || fail "the package is named ${deb##*/}, want quillmoor_${version}_${arch}.deb"

# ---- The control fields ----
field() { dpkg-deb -f "$deb" "$1"; }
# field   want (a bash pattern)
fields=(
  "Package       quillmoor"
  "Version       $version"
  "Architecture  $arch"
  "Section       utils"
  "Priority      optional"
  "Maintainer    ?*<?*@?*>"
  "Description   ?*"
)
for row in "${fields[@]}"; do
  read -r name want <<<"$row"
  got=$(field "$name")
  # shellcheck disable=SC2053
  [[ $got == $want ]] || fail "control field $name is '$got', want '$want'"
done
# The description's synopsis is one line, its body the following ones.
[ "$(dpkg-deb -f "$deb" Description | wc -l)" -ge 2 ] || fail "the description has no body"

# Depends: dpkg-shlibdeps' answer for what the three programs link, so each
# library appears with the lowest version its symbols need.
depends=$(field Depends)
[ -n "$depends" ] || fail "Depends is empty"
echo "Depends: $depends"
# package and version (an extended regular expression) | linked by
wanted_libraries=(
  'libc6 \(>= [^)]+\)                | every program'
  'libstdc\+\+6 \(>= [^)]+\)         | every program'
  'libgtk-4-1 \(>= [^)]+\)           | quillmoor-app'
  'libwebkitgtk-6\.0-4 \(>= [^)]+\)   | quillmoor-app'
  'libseccomp2 \(>= [^)]+\)          | the thumbnail helper'
  'libgdk-pixbuf-2\.0-0 \(>= [^)]+\)  | the thumbnail helper'
  'libsqlite3-0 \(>= [^)]+\)         | qm'
  'liburing2 \(>= [^)]+\)            | qm'
  'libicu[0-9]+ \(>= [^)]+\)         | qm'
)
for row in "${wanted_libraries[@]}"; do
  pattern=${row%%|*}
  pattern=${pattern%"${pattern##*[! ]}"}
  by=${row##*| }
  grep -Eq "(^|, )$pattern(,|$)" <<<"$depends" || fail "Depends lacks $pattern (for $by)"
done
# A hand-written line would name no versions, or libraries nothing links.
for dep in ${depends//,/ }; do
  case "$dep" in
    libgtest* | libbenchmark* | *-dev) fail "Depends names $dep, which no installed program needs" ;;
  esac
done

# ---- The control archive: control and md5sums only, no maintainer scripts ----
mkdir "$tmp/control"
dpkg-deb -e "$deb" "$tmp/control"
control_files=$(cd "$tmp/control" && find . -type f | sort | tr '\n' ' ')
[ "$control_files" = "./control ./md5sums " ] || fail "the control archive holds $control_files"

# ---- The files: exactly these, with these modes, owned by root ----
# mode        path
expected_files=(
  "-rwxr-xr-x  ./usr/bin/qm"
  "-rwxr-xr-x  ./usr/bin/quillmoor-app"
  "-rwxr-xr-x  ./usr/bin/quillmoor-thumbnail"
  "-rw-r--r--  ./usr/share/applications/app.quillmoor.Quillmoor.desktop"
  "-rw-r--r--  ./usr/share/metainfo/app.quillmoor.Quillmoor.metainfo.xml"
  "-rw-r--r--  ./usr/share/bash-completion/completions/qm"
  "-rw-r--r--  ./usr/share/icons/hicolor/32x32/apps/app.quillmoor.Quillmoor.png"
  "-rw-r--r--  ./usr/share/icons/hicolor/128x128/apps/app.quillmoor.Quillmoor.png"
  "-rw-r--r--  ./usr/share/icons/hicolor/256x256/apps/app.quillmoor.Quillmoor.png"
  "-rw-r--r--  ./usr/share/icons/hicolor/512x512/apps/app.quillmoor.Quillmoor.png"
  "-rw-r--r--  ./usr/share/icons/hicolor/scalable/apps/app.quillmoor.Quillmoor.svg"
)
dpkg-deb -c "$deb" >"$tmp/contents"
got_files=$(awk '$1 !~ /^d/ {print $1, $6}' "$tmp/contents" | sort)
want_files=$(printf '%s\n' "${expected_files[@]}" | awk '{print $1, $2}' | sort)
if [ "$got_files" != "$want_files" ]; then
  fail "the package's files differ from the expected ones (< expected, > packaged):"
  diff <(echo "$want_files") <(echo "$got_files") | grep '^[<>]' >&2
fi
not_root=$(awk '$2 != "root/root" {print $2, $6}' "$tmp/contents")
[ -z "$not_root" ] || fail "not owned by root: $not_root"
# No folder beyond those its files lie in: an empty one would be left behind.
while read -r dir; do
  awk -v d="$dir" 'index($2, d) == 1 {found = 1} END {exit !found}' <<<"$want_files" || fail "the package holds the folder $dir, which holds none of its files"
done < <(awk '$1 ~ /^d/ && $6 != "./" {print $6}' "$tmp/contents")

# ---- What the files say ----
tree=$tmp/tree
dpkg-deb -x "$deb" "$tree"
(cd "$tree" && md5sum --quiet -c "$tmp/control/md5sums") >&2 || fail "md5sums does not match the files"
[ "$("$tree/usr/bin/qm" --version)" = "qm (Quillmoor) $version" ] || fail "the packaged qm does not run"
for program in qm quillmoor-app quillmoor-thumbnail; do
  file -b "$tree/usr/bin/$program" | grep -q ', stripped' || fail "usr/bin/$program is not stripped"
  ldd "$tree/usr/bin/$program" | grep 'not found' >&2 && fail "usr/bin/$program links a missing library"
done

desktop=$tree/usr/share/applications/app.quillmoor.Quillmoor.desktop
metainfo=$tree/usr/share/metainfo/app.quillmoor.Quillmoor.metainfo.xml
# The entry starts a program of the package, with an icon of the package.
exec_line=$(sed -n 's/^Exec=//p' "$desktop")
[ -x "$tree/usr/bin/${exec_line%% *}" ] || fail "the desktop entry starts '$exec_line', which the package lacks"
icon=$(sed -n 's/^Icon=//p' "$desktop")
[ -f "$tree/usr/share/icons/hicolor/scalable/apps/$icon.svg" ] || fail "the desktop entry's icon '$icon' is not packaged"
# The metainfo names the packaged entry and this version as its newest release.
grep -q '<launchable type="desktop-id">app.quillmoor.Quillmoor.desktop</launchable>' "$metainfo" ||
  fail "the metainfo does not launch the packaged desktop entry"
newest=$(grep -o '<release version="[^"]*"' "$metainfo" | head -n 1 | cut -d'"' -f2)
[ "$newest" = "$version" ] || fail "the metainfo's newest release is '$newest', the package's version $version"

if command -v appstreamcli >/dev/null; then
  appstreamcli validate --no-net "$metainfo" >"$tmp/appstream.log" 2>&1 ||
    fail "appstreamcli rejects the metainfo: $(cat "$tmp/appstream.log")"
else
  echo "package: appstreamcli is missing, so the metainfo was not validated"
fi
if command -v desktop-file-validate >/dev/null; then
  # Debian 12's desktop-file-utils (0.26) predates version 1.5 of the format,
  # which the entry declares; any other error counts.
  too_old='value "1.5" for key "Version" in group "Desktop Entry" is not a known version'
  out=$(desktop-file-validate "$desktop" 2>&1)
  grep -qF "$too_old" <<<"$out" && echo "package: this desktop-file-validate does not know entry version 1.5 yet"
  errors=$(grep -vF "$too_old" <<<"$out" | grep 'error:')
  [ -z "$errors" ] || fail "desktop-file-validate rejects the entry: $errors"
else
  echo "package: desktop-file-validate is missing, so the desktop entry was not validated"
fi

[ "$failures" -eq 0 ] || exit 1
echo "package: ${deb##*/} checked"
[ "${QM_PACKAGE_INSTALL_TEST:-0}" = 1 ] || exit 0

# ---- Installed into a fresh Debian 12, run, purged ----
[ "$(id -u)" -eq 0 ] || skip "the install into a fresh Debian 12 needs root"
command -v debootstrap >/dev/null || skip "the install into a fresh Debian 12 needs debootstrap"
mirror=${QM_DEBIAN_MIRROR:-http://deb.debian.org/debian}
target=$tmp/debian12
started=$SECONDS
echo "package: making a Debian 12 root from $mirror"
debootstrap --variant=minbase bookworm "$target" "$mirror" >"$tmp/debootstrap.log" 2>&1 ||
  skip "debootstrap could not make a Debian 12 root from $mirror: $(tail -n 3 "$tmp/debootstrap.log")"
mount -t proc proc "$target/proc" && mounted=$target/proc
# HOME in /tmp, which the snapshots leave out: what the programs keep for
# their user when run is no part of the package.
in_root() {
  chroot "$target" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/tmp DEBIAN_FRONTEND=noninteractive LC_ALL=C "$@"
}
apt() { in_root apt-get -q -y -o Dpkg::Use-Pty=0 "$@" >>"$tmp/apt.log" 2>&1; }
apt update || skip "apt-get update fails in the Debian 12 root: $(tail -n 3 "$tmp/apt.log")"
# The libraries first, so what the package itself adds and removes can be told apart.
apt satisfy --no-install-recommends "$depends" || { tail -n 20 "$tmp/apt.log" >&2; fail "its dependencies do not install"; exit 1; }

# Everything but the package manager's own records, logs and the kernel's
# folders; and the caches that other packages' triggers make anew.
snapshot() {
  in_root find / -xdev \( -path /proc -o -path /sys -o -path /dev -o -path /run -o -path /tmp \
    -o -path /var/lib/dpkg -o -path /var/lib/apt -o -path /var/cache -o -path /var/log \) -prune -o -print |
    grep -Ev '/(icon-theme|mimeinfo)\.cache$|^/etc/ld\.so\.cache$' | sort
}
snapshot >"$tmp/before"
cp "$deb" "$target/tmp/"
apt install "./tmp/${deb##*/}" || { tail -n 20 "$tmp/apt.log" >&2; fail "apt-get install ./${deb##*/} fails"; exit 1; }
snapshot >"$tmp/installed"
# Only the package's own paths are new.
in_root dpkg-query -L quillmoor | grep -v '^/\.$' | sort >"$tmp/listed"
added=$(comm -13 "$tmp/before" "$tmp/installed")
unlisted=$(comm -23 <(echo "$added") "$tmp/listed")
[ -z "$unlisted" ] || fail "the install wrote what the package does not list: $unlisted"
[ -n "$added" ] || fail "the install added no file"
echo "package: the install added $(wc -l <<<"$added") paths, each one listed by dpkg -L quillmoor"

got=$(in_root qm --version 2>&1) || fail "qm --version in Debian 12: $got"
[ "$got" = "qm (Quillmoor) $version" ] || fail "qm --version in Debian 12 says '$got'"
# The window needs a display; without one it loads (every library found) and says so.
got=$(in_root quillmoor-app 2>&1)
status=$?
if [ "$status" -ne 101 ] || ! grep -q '^Quillmoor could not start: no display is available' <<<"$got"; then
  fail "quillmoor-app without a display in Debian 12: status $status: $got"
fi
for program in qm quillmoor-app quillmoor-thumbnail; do
  in_root ldd "/usr/bin/$program" | grep 'not found' >&2 && fail "/usr/bin/$program lacks a library in Debian 12"
done

apt remove --purge quillmoor || fail "apt-get remove --purge quillmoor fails"
# shellcheck disable=SC2016
in_root dpkg-query -W -f='${db:Status-Abbrev}' quillmoor 2>/dev/null | grep -q '^i' && fail "quillmoor is still installed"
snapshot >"$tmp/after"
left=$(comm -13 "$tmp/before" "$tmp/after")
gone=$(comm -23 "$tmp/before" "$tmp/after")
[ -z "$left" ] || fail "the purge left: $left"
[ -z "$gone" ] || fail "the install and purge took away: $gone"
echo "package: installed into Debian 12, run and purged in $((SECONDS - started)) s"
[ "$failures" -eq 0 ] || exit 1
