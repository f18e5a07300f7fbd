#!/usr/bin/env bash
# Builds the front end and the host into build/.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top/web"
if [ ! -d node_modules ] || [ package-lock.json -nt node_modules/.package-lock.json ]; then
  npm ci --no-audit --no-fund
fi
npm run build --silent
cd "$top"
cmake -S native -B build -G Ninja -DTAVRO_WEB_DIST="$top/web/dist" -DTAVRO_TEST_HOOKS=ON >/dev/null
ninja -C build
