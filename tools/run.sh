#!/usr/bin/env bash
# Installs what is needed, builds the application and starts it, with a local
# engine distribution (PostgreSQL, MariaDB and Redis built from this machine's
# Debian packages) served on 127.0.0.1 as its release manifest.
set -euo pipefail
repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$repo/build/app"

# Checked before anything is installed or built, which takes minutes: without
# a display there is no window to show.
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "There is no display to show Velmora's window on (\$DISPLAY and \$WAYLAND_DISPLAY" >&2
  echo "are both empty). Run this command from a desktop session, or headless on a virtual" >&2
  echo "X display (xvfb-run comes with Debian's xvfb package; tools/install-deps.sh installs it):" >&2
  echo "  xvfb-run -a dbus-run-session -- bash tools/run.sh" >&2
  exit 1
fi

bash "$repo/tools/install-deps.sh"

if [ -f "$repo/frontend/package.json" ]; then
  (cd "$repo/frontend" && npm ci --no-audit --no-fund --loglevel=error && npm run build)
fi
cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELMORA_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j "$(nproc)"
app="$build/src/shell/velmora"

# Engines come from the local engine distribution: Debian's PostgreSQL, MariaDB
# and Redis packed as archives and served on 127.0.0.1, unless a manifest URL
# was given.
if [ -z "${VELMORA_MANIFEST_URL:-}" ]; then
  dist="$build/enginedist"
  bash "$repo/tools/enginedist/build.sh" "$dist"
  port_file="$(mktemp)"
  "$build/tools/enginedist/velmora-distserver" --root "$dist" --port 0 >"$port_file" &
  dist_pid=$!
  trap 'kill "$dist_pid" 2>/dev/null || true; rm -f "$port_file"' EXIT
  for _ in $(seq 100); do [ -s "$port_file" ] && break; sleep 0.05; done
  port="$(head -n1 "$port_file")"
  bash "$repo/tools/enginedist/build.sh" "$dist" "http://127.0.0.1:$port" >/dev/null
  export VELMORA_MANIFEST_URL="http://127.0.0.1:$port/manifest.json"
fi

# PostgreSQL and MariaDB refuse to run as root: under sudo, the app runs as
# the user who asked for it.
if [ "$(id -u)" -eq 0 ]; then
  if [ -n "${SUDO_USER:-}" ] && [ "$SUDO_USER" != root ]; then
    # sudo keeps DISPLAY and XAUTHORITY but drops the session's runtime folder
    # and bus address; the user's own are found under /run/user.
    runtime="/run/user/$(id -u "$SUDO_USER")"
    [ -d "$runtime" ] || runtime="${XDG_RUNTIME_DIR:-}"
    bus="${DBUS_SESSION_BUS_ADDRESS:-}"
    if [ -z "$bus" ] && [ -n "$runtime" ] && [ -S "$runtime/bus" ]; then
      bus="unix:path=$runtime/bus"
    fi
    session=(VELMORA_MANIFEST_URL="$VELMORA_MANIFEST_URL")
    for pair in DISPLAY="${DISPLAY:-}" WAYLAND_DISPLAY="${WAYLAND_DISPLAY:-}" \
      XAUTHORITY="${XAUTHORITY:-}" DBUS_SESSION_BUS_ADDRESS="$bus" XDG_RUNTIME_DIR="$runtime"; do
      [ -n "${pair#*=}" ] && session+=("$pair")
    done
    runuser -u "$SUDO_USER" -- env "${session[@]}" "$app"
    exit $?
  fi
  echo "Note: running as root. Redis instances work; PostgreSQL and MariaDB refuse to run"
  echo "as root, so start Velmora as an ordinary user (or through sudo) for those."
fi
"$app"
