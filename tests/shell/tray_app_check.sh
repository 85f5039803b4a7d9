#!/usr/bin/env bash
# The real application in a real session: Xvfb, a private D-Bus session,
# python3-dbusmock standing in for the tray host and the notification server,
# real instances served from the local engine distribution. The checks
# themselves are in tray_app_session.py.
#
# Usage: tray_app_check.sh VELMORA PREP
set -euo pipefail

# shellcheck source=session_env.sh
source "$(dirname "${BASH_SOURCE[0]}")/session_env.sh"
velmora_in_session 1024x768x24 "$0" "$@"

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
work="$(mktemp -d "${TMPDIR:-/tmp}/velmora-tray-app.XXXXXX")"
cleanup() {
  local status=$?
  # A process that was killed may still be writing its caches for a moment.
  rm -rf "$work" 2>/dev/null || { sleep 1; rm -rf "$work"; } || true
  exit "$status"
}
trap cleanup EXIT
velmora_private_home "$work"
unset VELMORA_DATA_DIR VELMORA_MANIFEST_URL

# Debian's interpreter, which has dbusmock, whatever else is first on PATH.
/usr/bin/python3 "$here/tray_app_session.py" "$1" "$2" "$here/status_notifier_watcher.py" "$work"
