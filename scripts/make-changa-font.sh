#!/usr/bin/env bash
# Makes the embedded display font from the npm package @fontsource-variable/changa:
# its variable Latin subset (weights 200..800) decompressed from WOFF2 to TrueType
# with Debian's fonttools (the system Python, where apt puts it), and its OFL licence text beside it. The outputs are
# committed; run this again only when the package changes
# (needs: apt-get install fonttools python3-brotli; npm ci in web/).
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
pkg="$here/web/node_modules/@fontsource-variable/changa"
out="$here/web/public/fonts"
mkdir -p "$out"
/usr/bin/python3 - "$pkg/files/changa-latin-wght-normal.woff2" "$out/Changa-Variable.ttf" <<'PY'
import sys
from fontTools.ttLib import TTFont
font = TTFont(sys.argv[1])
font.flavor = None
font.save(sys.argv[2])
PY
cp "$pkg/LICENSE" "$out/Changa-OFL.txt"
echo "wrote $out/Changa-Variable.ttf and $out/Changa-OFL.txt"
