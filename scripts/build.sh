#!/usr/bin/env bash
# Builds the front end and the host; only what changed is built again.
#   scripts/build.sh               what a user runs, into build/ (no test hooks, no dev tools):
#                                  the application alone
#   scripts/build.sh --test-hooks  the test build, into build-test/ (scenario hook and dev
#                                  tools compiled in), with the test suites and benchmarks
# The dev tools are the "#spike" page, the posted-frame commands and the frame dump (both
# halves read TAVRO_DEV_TOOLS); TAVRO_DEV_TOOLS=1 puts them into the user's build as well.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
out=build
hooks=OFF
suites=OFF
# The user's build keeps its debug information; the test build, compiled from scratch by
# every run of the suites, leaves it out: it is about two fifths of the compiler's time.
build_type=(-DCMAKE_BUILD_TYPE=RelWithDebInfo)
if [ "${1:-}" = "--test-hooks" ]; then
  out=build-test
  hooks=ON
  suites=ON
  build_type=(-DCMAKE_BUILD_TYPE=Release "-DCMAKE_CXX_FLAGS_RELEASE=-O2 -DNDEBUG" "-DCMAKE_C_FLAGS_RELEASE=-O2 -DNDEBUG")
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
# The front end is built again only when one of its inputs changed: a restart after a
# crash must not wait for it. The stamp lists every input file with its size and time, and
# the build settings that reach the bundle.
web_inputs() {
  echo "TAVRO_DEV_TOOLS=$TAVRO_DEV_TOOLS"
  find . -name node_modules -prune -o -path ./dist -prune -o -path ./test-results -prune \
    -o -path ./public/models -prune -o -type f -printf '%p %s %T@\n' | LC_ALL=C sort
  find "$top/scripts/make-env-images.mjs" node_modules/.package-lock.json -printf '%p %s %T@\n'
}
stamp=node_modules/.tavro-web-inputs
inputs=$(web_inputs | sha256sum)
if [ ! -f dist/index.html ] || [ ! -f "$stamp" ] || [ "$(cat "$stamp")" != "$inputs" ]; then
  rm -f "$stamp"
  npm run build --silent
  echo "$inputs" >"$stamp"
fi
# The identity service's local emulator, for ./run without a configured identity service and
# for the system tests; its install scripts are not needed.
cd "$top/scripts/identity-emulator"
if [ ! -d node_modules ] || [ package-lock.json -nt node_modules/.package-lock.json ]; then
  npm ci --ignore-scripts --no-audit --no-fund
fi
cd "$top"
cmake -S native -B "$out" -G Ninja "${build_type[@]}" -DTAVRO_WEB_DIST="$top/web/dist" -DTAVRO_TEST_HOOKS=$hooks \
  -DTAVRO_DEV_TOOLS="$([ "$TAVRO_DEV_TOOLS" = 0 ] && echo OFF || echo ON)" \
  -DTAVRO_BUILD_TESTS=$suites -DTAVRO_BUILD_BENCH=$suites >/dev/null
ninja -C "$out" ${TAVRO_NINJA_JOBS:+-j"$TAVRO_NINJA_JOBS"}
