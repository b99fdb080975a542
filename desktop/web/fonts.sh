#!/usr/bin/env bash
# Copies the page's four fonts (Latin subsets) from the npm packages into
# desktop/web/fonts/ under the names the page and the window expect.
# Needs `npm ci` to have run at the repository root.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
nm="$root/node_modules"
out="$root/desktop/web/fonts"

pairs=(
  "@fontsource-variable/schibsted-grotesk/files/schibsted-grotesk-latin-wght-normal.woff2" "schibsted-grotesk.v2.woff2"
  "@fontsource/ibm-plex-mono/files/ibm-plex-mono-latin-400-normal.woff2" "plex-mono-400.v2.woff2"
  "@fontsource/ibm-plex-mono/files/ibm-plex-mono-latin-500-normal.woff2" "plex-mono-500.v2.woff2"
  "@fontsource/instrument-serif/files/instrument-serif-latin-400-normal.woff2" "instrument-serif.v1.woff2"
)

mkdir -p "$out"
for ((i = 0; i < ${#pairs[@]}; i += 2)); do
  from="$nm/${pairs[i]}"
  if [ ! -f "$from" ]; then
    echo "fonts.sh: $from is missing; run npm ci at $root first." >&2
    exit 1
  fi
  to="$out/${pairs[i + 1]}"
  cmp -s "$from" "$to" 2>/dev/null || cp "$from" "$to"
done
