#!/usr/bin/env bash
# One application per data folder, across session buses: two `velmora`
# processes on one virtual display, each with a D-Bus session of its own (so
# the bus never hands the second over to the first). The second leaves at
# once, non-zero, with the folder named, and the first runs on. A second
# started on a folder whose lock is held leaves it exactly as it was, and so
# does one started on a folder whose lock file cannot be opened.
#
# Usage: data_lock_check.sh VELMORA
set -euo pipefail

# shellcheck source=session_env.sh
source "$(dirname "${BASH_SOURCE[0]}")/session_env.sh"
velmora_in_session 1024x768x24 "$0" "$@"

app="$1"
work="$(mktemp -d "${TMPDIR:-/tmp}/velmora-data-lock.XXXXXX")"
first=""
cleanup() {
  local status=$?
  if [ -n "$first" ]; then
    kill -KILL -- "-$first" 2>/dev/null || true
    wait "$first" 2>/dev/null || true
  fi
  if [ "$status" -ne 0 ]; then
    for f in "$work"/*.log; do echo "--- $f"; cat "$f"; done
  fi
  rm -rf "$work" 2>/dev/null || true
  exit "$status"
}
trap cleanup EXIT
velmora_private_home "$work"
# Nothing answers there: the app keeps its embedded manifest.
export VELMORA_MANIFEST_URL=http://127.0.0.1:9/manifest.json

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# Runs the app in a D-Bus session of its own and waits for it to end; sets
# $status. The limit is for a broken build that would stay.
run_second() {
  status=0
  timeout 60 dbus-run-session -- "$app" </dev/null >"$work/second.out.log" 2>"$work/second.log" ||
    status=$?
}

expect_refused() {
  local data="$1"
  [ "$status" -ne 0 ] || fail "the second app on $data exited 0"
  [ "$status" -ne 124 ] || fail "the second app on $data kept running"
  local expected="Velmora is already running with the data folder $data"
  # The session's bus daemon writes to the same stream; the app's own line
  # is the one that counts.
  grep -Fxq "$expected" "$work/second.log" ||
    fail "the second app did not say '$expected'"
}

# 1. Two apps, two buses, one folder.
export VELMORA_DATA_DIR="$work/data"
setsid dbus-run-session -- "$app" </dev/null >"$work/first.out.log" 2>"$work/first.log" &
first=$!
# The first holds the folder once its store exists and the lock is taken.
deadline=$((SECONDS + 60))
while [ "$SECONDS" -lt "$deadline" ]; do
  if [ -e "$VELMORA_DATA_DIR/velmora.db" ] && ! flock -n "$VELMORA_DATA_DIR/velmora.lock" true; then
    break
  fi
  kill -0 "$first" 2>/dev/null || fail "the first app ended"
  sleep 0.1
done
[ -e "$VELMORA_DATA_DIR/velmora.db" ] || fail "the first app made no store"
run_second
expect_refused "$VELMORA_DATA_DIR"
kill -0 "$first" 2>/dev/null || fail "the first app ended with the second"

# 2. A folder held by someone else (this script) is left exactly as it was.
export VELMORA_DATA_DIR="$work/held"
mkdir -p "$VELMORA_DATA_DIR"
exec 9>"$VELMORA_DATA_DIR/velmora.lock"
flock -n 9 || fail "could not take the lock on a fresh folder"
before="$(cd "$VELMORA_DATA_DIR" && find . -printf '%p %y %s %T@\n' | sort)"
run_second 9>&-
expect_refused "$VELMORA_DATA_DIR"
after="$(cd "$VELMORA_DATA_DIR" && find . -printf '%p %y %s %T@\n' | sort)"
[ "$before" = "$after" ] || fail "the refused app changed the folder: $after"

# 3. A lock file that cannot be opened at all (a folder in its place): the app
# refuses the folder rather than run on it unlocked.
export VELMORA_DATA_DIR="$work/unlockable"
mkdir -p "$VELMORA_DATA_DIR/velmora.lock"
before="$(cd "$VELMORA_DATA_DIR" && find . -printf '%p %y %s %T@\n' | sort)"
run_second
[ "$status" -ne 0 ] || fail "the app on an unlockable folder exited 0"
[ "$status" -ne 124 ] || fail "the app on an unlockable folder kept running"
expected="Velmora cannot lock the data folder $VELMORA_DATA_DIR: open $VELMORA_DATA_DIR/velmora.lock: is a directory"
grep -Fxq "$expected" "$work/second.log" || fail "the app did not say '$expected'"
after="$(cd "$VELMORA_DATA_DIR" && find . -printf '%p %y %s %T@\n' | sort)"
[ "$before" = "$after" ] || fail "the refused app changed the folder: $after"
echo "PASS"
