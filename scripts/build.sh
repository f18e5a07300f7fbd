#!/usr/bin/env bash
# Builds the front end and the host.
#   scripts/build.sh               what a user runs, into build/ (no test hooks, no dev tools)
#   scripts/build.sh --test-hooks  the test build, into build-test/ (scenario hook and dev tools)
# The dev tools are the "#spike" page, the posted-frame commands and the frame dump (both
# halves read TAVRO_DEV_TOOLS); TAVRO_DEV_TOOLS=1 puts them into the user's build as well.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
out=build
hooks=OFF
if [ "${1:-}" = "--test-hooks" ]; then
  out=build-test
  hooks=ON
fi
cd "$top/web"
if [ ! -d node_modules ] || [ package-lock.json -nt node_modules/.package-lock.json ]; then
  npm ci --no-audit --no-fund
fi
export TAVRO_DEV_TOOLS="${TAVRO_DEV_TOOLS:-$([ "$hooks" = ON ] && echo 1 || echo 0)}"
# The 3D worlds' environment images are drawn by a script, not kept in the repository.
env_out="$top/web/public/env"
if [ ! -f "$env_out/wildflower_field.jpg" ] || [ "$top/scripts/make-env-images.mjs" -nt "$env_out/wildflower_field.jpg" ]; then
  node "$top/scripts/make-env-images.mjs" "$env_out"
fi
npm run build --silent
# The identity service's local emulator, for ./run without a configured identity service and
# for the system tests; its install scripts are not needed.
cd "$top/scripts/identity-emulator"
if [ ! -d node_modules ] || [ package-lock.json -nt node_modules/.package-lock.json ]; then
  npm ci --ignore-scripts --no-audit --no-fund
fi
cd "$top"
cmake -S native -B "$out" -G Ninja -DTAVRO_WEB_DIST="$top/web/dist" -DTAVRO_TEST_HOOKS=$hooks \
  -DTAVRO_DEV_TOOLS="$([ "$TAVRO_DEV_TOOLS" = 0 ] && echo OFF || echo ON)" >/dev/null
ninja -C "$out" ${TAVRO_NINJA_JOBS:+-j"$TAVRO_NINJA_JOBS"}
