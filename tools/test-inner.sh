#!/usr/bin/env bash
# Builds and runs every test; called by tools/test.sh as the user that runs them.
# Usage: test-inner.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
src="$1"
build="$2"
jobs="${VELMORA_JOBS:-$(nproc)}"
# For a quick look at one area during development: VELMORA_TEST_FILTER is a
# ctest regular expression, and when set the front-end suites are skipped.
filter="${VELMORA_TEST_FILTER:-}"

if [ -f "$src/frontend/package.json" ]; then
  echo "== front end: install and build"
  (cd "$src/frontend" && npm ci --no-audit --no-fund --loglevel=error && npm run build)
fi

echo "== configure and build"
cmake -S "$src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$jobs"

if [ -n "$filter" ]; then
  echo "== C++ tests matching $filter"
  ctest --test-dir "$build" --output-on-failure -j "$jobs" --timeout 600 -R "$filter"
  exit 0
fi

# The application's own build, as tools/run.sh makes it (Release, no tests,
# no test fixtures): a target that leans on the tests, or a warning only the
# optimiser of a Release build finds, breaks only here. tools/test.sh as root
# runs tools/run.sh on this folder afterwards.
echo "== the application's build (Release)"
cmake -S "$src" -B "$build/app-only" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DVELMORA_BUILD_TESTS=OFF >/dev/null
cmake --build "$build/app-only" -j "$jobs"

echo "== C++ tests"
ctest --test-dir "$build" --output-on-failure -j "$jobs" --timeout 600

if [ -f "$src/frontend/package.json" ]; then
  echo "== front end tests"
  # Screenshots and other browser-test output land in the build's artifacts.
  (cd "$src/frontend" && VELMORA_ARTIFACTS_DIR="$build/artifacts" npm run ci)
fi
