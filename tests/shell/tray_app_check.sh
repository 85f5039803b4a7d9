#!/usr/bin/env bash
# The real application in a real session: Xvfb, a private D-Bus session,
# python3-dbusmock standing in for the tray host and the notification server,
# real instances served from the local engine distribution. The checks
# themselves are in tray_app_session.py.
#
# Usage: tray_app_check.sh VELMORA PREP
set -euo pipefail

if [ -z "${VELMORA_IN_XVFB:-}" ]; then
  exec env NO_AT_BRIDGE=1 VELMORA_IN_XVFB=1 \
    xvfb-run -a -s "-screen 0 1024x768x24 -nolisten tcp" \
    dbus-run-session -- bash "$0" "$@"
fi

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
work="$(mktemp -d "${TMPDIR:-/tmp}/velmora-tray-app.XXXXXX")"
cleanup() {
  local status=$?
  # A process that was killed may still be writing its caches for a moment.
  rm -rf "$work" 2>/dev/null || { sleep 1; rm -rf "$work"; } || true
  exit "$status"
}
trap cleanup EXIT
mkdir -p "$work/home" "$work/runtime"
chmod 0700 "$work/runtime"
export HOME="$work/home" XDG_DATA_HOME="$work/home/data" XDG_CACHE_HOME="$work/home/cache" \
  XDG_CONFIG_HOME="$work/home/config" XDG_RUNTIME_DIR="$work/runtime"
unset VELMORA_DATA_DIR VELMORA_MANIFEST_URL

# Debian's interpreter, which has dbusmock, whatever else is first on PATH.
/usr/bin/python3 "$here/tray_app_session.py" "$1" "$2" "$here/status_notifier_watcher.py" "$work"
