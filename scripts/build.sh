#!/usr/bin/env bash
# Builds the front end and the host into build/.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top/web"
if [ ! -d node_modules ] || [ package-lock.json -nt node_modules/.package-lock.json ]; then
  npm ci --no-audit --no-fund
fi
npm run build --silent
# The identity service's local emulator, for ./run without a configured identity service and
# for the system tests; its install scripts are not needed.
cd "$top/scripts/identity-emulator"
if [ ! -d node_modules ] || [ package-lock.json -nt node_modules/.package-lock.json ]; then
  npm ci --ignore-scripts --no-audit --no-fund
fi
cd "$top"
cmake -S native -B build -G Ninja -DTAVRO_WEB_DIST="$top/web/dist" -DTAVRO_TEST_HOOKS=ON >/dev/null
ninja -C build
