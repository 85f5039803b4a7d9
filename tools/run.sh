#!/usr/bin/env bash
# Installs what is needed, builds the application and starts it, with a local
# engine distribution (PostgreSQL, MariaDB and Redis built from this machine's
# Debian packages) served on 127.0.0.1 as its release manifest.
#
# PostgreSQL and MariaDB refuse to run as root. Run as root, the application
# runs as the unprivileged system account velmora (made on first use), with
# its data under /var/lib/velmora/.local/share/Velmora; through sudo, as the
# user who asked.
#
# VELMORA_BUILD_DIR names the build folder (default build/app);
# VELMORA_MANIFEST_URL and VELMORA_DATA_DIR, when set, reach the application.
set -euo pipefail
repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${VELMORA_BUILD_DIR:-$repo/build/app}"
account=velmora
account_home=/var/lib/velmora

# Checked before anything is installed or built, which takes minutes: without
# a display there is no window to show.
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "There is no display to show Velmora's window on (\$DISPLAY and \$WAYLAND_DISPLAY" >&2
  echo "are both empty). Run this command from a desktop session, or headless on a virtual" >&2
  echo "X display (xvfb-run comes with Debian's xvfb package; tools/install-deps.sh installs it):" >&2
  echo "  xvfb-run -a dbus-run-session -- bash tools/run.sh" >&2
  exit 1
fi
as_account=0
if [ "$(id -u)" -eq 0 ] && { [ -z "${SUDO_USER:-}" ] || [ "$SUDO_USER" = root ]; }; then
  as_account=1
  # The account reaches the display through an X authority cookie; a
  # Wayland-only session gives nothing it could use.
  if [ -z "${DISPLAY:-}" ]; then
    echo "As root, Velmora runs as the account $account, which needs an X display (\$DISPLAY" >&2
    echo "is empty). Start it from an ordinary account instead, or on a virtual X display:" >&2
    echo "  xvfb-run -a dbus-run-session -- bash tools/run.sh" >&2
    exit 1
  fi
fi

bash "$repo/tools/install-deps.sh"

# The front end is installed and built again only when something of it
# changed since the last build.
frontend="$repo/frontend"
if [ -f "$frontend/package.json" ]; then
  if [ ! "$frontend/node_modules/.package-lock.json" -nt "$frontend/package-lock.json" ]; then
    (cd "$frontend" && npm ci --no-audit --no-fund --loglevel=error)
  fi
  if [ ! -f "$frontend/dist/index.html" ] || [ -n "$(find "$frontend" \
    \( -path "$frontend/node_modules" -o -path "$frontend/dist" -o -path "$frontend/test-results" \) \
    -prune -o -type f -newer "$frontend/dist/index.html" -print -quit)" ]; then
    (cd "$frontend" && npm run build)
  fi
fi
cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELMORA_BUILD_TESTS=OFF >/dev/null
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
if [ "$(id -u)" -eq 0 ] && [ "$as_account" -eq 0 ]; then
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
    XAUTHORITY="${XAUTHORITY:-}" DBUS_SESSION_BUS_ADDRESS="$bus" XDG_RUNTIME_DIR="$runtime" \
    VELMORA_DATA_DIR="${VELMORA_DATA_DIR:-}"; do
    [ -n "${pair#*=}" ] && session+=("$pair")
  done
  runuser -u "$SUDO_USER" -- env "${session[@]}" "$app"
  exit $?
fi

if [ "$as_account" -eq 1 ]; then
  # Plain root: the app runs as an account of its own, with its own session
  # bus (root's cannot be shared with another user), a runtime folder made for
  # this run and a copy of the display's X authority cookie.
  if ! id "$account" >/dev/null 2>&1; then
    useradd --system --create-home --home-dir "$account_home" --shell /usr/sbin/nologin "$account"
  fi
  # The checkout may lie where the account cannot read (under /root): the
  # executable, which carries everything else it needs, goes to a folder of
  # root's inside the account's home.
  install -d -o root -g root -m 0755 "$account_home/app"
  if ! cmp -s "$app" "$account_home/app/velmora"; then
    install -o root -g root -m 0755 "$app" "$account_home/app/velmora.new"
    mv -f "$account_home/app/velmora.new" "$account_home/app/velmora"
  fi
  runtime="$(mktemp -d /tmp/velmora-runtime.XXXXXX)"
  trap 'kill "${dist_pid:-}" 2>/dev/null || true; rm -f "${port_file:-}"; rm -rf "$runtime"' EXIT
  # FamilyWild (ffff) makes the cookie good for the display whatever host
  # name it was stored under.
  xauth -q -f "${XAUTHORITY:-$HOME/.Xauthority}" nlist "$DISPLAY" 2>/dev/null |
    sed -e 's/^..../ffff/' | xauth -q -f "$runtime/Xauthority" nmerge - 2>/dev/null || true
  chown -R "$account:" "$runtime"
  chmod 0700 "$runtime"
  # The accessibility bus of the caller's desktop is out of the account's
  # reach; without NO_AT_BRIDGE a stand-in would be started and left behind.
  session=(HOME="$account_home" USER="$account" LOGNAME="$account" SHELL=/bin/sh
    PATH=/usr/local/bin:/usr/bin:/bin LANG="${LANG:-C.UTF-8}" DISPLAY="$DISPLAY"
    XAUTHORITY="$runtime/Xauthority" XDG_RUNTIME_DIR="$runtime"
    VELMORA_MANIFEST_URL="$VELMORA_MANIFEST_URL" NO_AT_BRIDGE=1)
  for pair in VELMORA_DATA_DIR="${VELMORA_DATA_DIR:-}" GTK_MODULES="${GTK_MODULES:-}" \
    LC_ALL="${LC_ALL:-}"; do
    [ -n "${pair#*=}" ] && session+=("$pair")
  done
  echo "Velmora runs as the account $account; its data is in" \
    "${VELMORA_DATA_DIR:-$account_home/.local/share/Velmora}."
  status=0
  (cd / && runuser -u "$account" -- env -i "${session[@]}" dbus-run-session -- \
    "$account_home/app/velmora") || status=$?
  exit "$status"
fi
"$app"
