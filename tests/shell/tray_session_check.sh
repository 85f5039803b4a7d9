#!/usr/bin/env bash
# The status-bar item in a real session: Xvfb, a private D-Bus session, a
# StatusNotifierWatcher with a host and a notification server from
# python3-dbusmock. The checks themselves are in tray_session.py.
#
# Usage: tray_session_check.sh DRIVER ICON_PNG
set -euo pipefail

# shellcheck source=session_env.sh
source "$(dirname "${BASH_SOURCE[0]}")/session_env.sh"
velmora_in_session 1024x768x24 "$0" "$@"

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
work="$(mktemp -d "${TMPDIR:-/tmp}/velmora-tray.XXXXXX")"
trap 'rm -rf "$work"' EXIT
velmora_private_home "$work"

# Debian's interpreter, which has dbusmock, whatever else is first on PATH.
/usr/bin/python3 "$here/tray_session.py" "$1" "$2" "$here/status_notifier_watcher.py" "$work"
