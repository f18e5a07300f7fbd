#!/usr/bin/env bash
# Builds the front end and the host into build/.
# TAVRO_DEV_TOOLS=0 makes a packaging build: no "#spike" page, no posted-frame commands and
# no frame dump (both halves read the same variable).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top/web"
if [ ! -d node_modules ] || [ package-lock.json -nt node_modules/.package-lock.json ]; then
  npm ci --no-audit --no-fund
fi
export TAVRO_DEV_TOOLS="${TAVRO_DEV_TOOLS:-1}"
npm run build --silent
cd "$top"
cmake -S native -B build -G Ninja -DTAVRO_WEB_DIST="$top/web/dist" -DTAVRO_TEST_HOOKS=ON \
  -DTAVRO_DEV_TOOLS="$([ "$TAVRO_DEV_TOOLS" = 0 ] && echo OFF || echo ON)" >/dev/null
ninja -C build
