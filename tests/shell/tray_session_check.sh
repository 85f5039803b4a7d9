#!/usr/bin/env bash
# The status-bar item in a real session: Xvfb, a private D-Bus session, a
# StatusNotifierWatcher with a host and a notification server from
# python3-dbusmock. The checks themselves are in tray_session.py.
#
# Usage: tray_session_check.sh DRIVER ICON_PNG
set -euo pipefail

if [ -z "${VELMORA_IN_XVFB:-}" ]; then
  exec env NO_AT_BRIDGE=1 VELMORA_IN_XVFB=1 \
    xvfb-run -a -s "-screen 0 1024x768x24 -nolisten tcp" \
    dbus-run-session -- bash "$0" "$@"
fi

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
work="$(mktemp -d "${TMPDIR:-/tmp}/velmora-tray.XXXXXX")"
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/home" "$work/runtime"
chmod 0700 "$work/runtime"
export HOME="$work/home" XDG_DATA_HOME="$work/home/data" XDG_CACHE_HOME="$work/home/cache" \
  XDG_CONFIG_HOME="$work/home/config" XDG_RUNTIME_DIR="$work/runtime"

# Debian's interpreter, which has dbusmock, whatever else is first on PATH.
/usr/bin/python3 "$here/tray_session.py" "$1" "$2" "$here/status_notifier_watcher.py" "$work"
