#!/usr/bin/env bash
# Installs what is needed, builds the application and starts it.
set -euo pipefail
repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$repo/build/app"

bash "$repo/tools/install-deps.sh"

if [ -f "$repo/frontend/package.json" ]; then
  (cd "$repo/frontend" && npm ci --no-audit --no-fund --loglevel=error && npm run build)
fi
cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELMORA_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j "$(nproc)"

if [ ! -x "$build/src/shell/velmora" ]; then
  echo "Velmora is built, but its desktop window is not there yet: this checkout has the"
  echo "instance management core only. Run tools/test.sh to exercise it."
  exit 0
fi
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "Velmora is built, but there is no display to show its window on (\$DISPLAY and"
  echo "\$WAYLAND_DISPLAY are both empty). Run it from a desktop session, or headless with:"
  echo "  xvfb-run -a dbus-run-session -- $build/src/shell/velmora"
  exit 1
fi
exec "$build/src/shell/velmora"
