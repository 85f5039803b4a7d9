#!/usr/bin/env bash
# The README's first command as root on a machine with no other user, the way
# `xvfb-run -a dbus-run-session -- bash tools/run.sh` runs it: the application
# must run as its own account, and a PostgreSQL and a MariaDB quick-add, made
# in the real window, must read "stopped" and then "running" after "Start".
# The window is used from inside its page by the run probe (run_probe.cpp, a
# GTK module that tools/run.sh hands on through GTK_MODULES). At the end the
# probe stops both and quits: run.sh must end with status 0 and leave no
# process of the account behind.
#
# Usage (as root): run_root_check.sh SOURCE_DIR BUILD_DIR
#   BUILD_DIR is the test build (it holds the probe); tools/run.sh builds the
#   application in its app-only folder, which tools/test-inner.sh has built
#   the same way already.
set -euo pipefail

if [ "$(id -u)" -ne 0 ]; then
  echo "run_root_check.sh: must run as root" >&2
  exit 2
fi

# shellcheck source=session_env.sh
source "$(dirname "${BASH_SOURCE[0]}")/session_env.sh"
velmora_in_session 1280x800x24 "$0" "$@"

src="$1"
build="$2"
probe="$build/tests/shell/libvelmora_run_probe.so"
account=velmora

fail() {
  echo "FAIL: $*" >&2
  exit 1
}
[ -f "$probe" ] || fail "no run probe at $probe"

work="$(mktemp -d /var/tmp/velmora-run-root.XXXXXX)"
chmod 0755 "$work"
# The account's data folder for this check, which the account must be able
# to write: it does not exist until run.sh has made it.
mkdir -m 0777 "$work/data"
log="$work/run.log"
pid=""

# Engine servers left by a run that went wrong, found by their executable.
engine_pids() {
  local exe p
  for p in /proc/[0-9]*; do
    exe="$(readlink "$p/exe" 2>/dev/null)" || continue
    case "$exe" in "$work/data/engines/"*) echo "${p#/proc/}" ;; esac
  done
}

cleanup() {
  local status=$?
  if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
    kill -TERM -- "-$pid" 2>/dev/null || true
    for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL -- "-$pid" 2>/dev/null || true
  fi
  for p in $(engine_pids); do kill -KILL "$p" 2>/dev/null || true; done
  if [ "$status" -ne 0 ]; then
    echo "--- tools/run.sh output"
    tail -n 60 "$log" 2>/dev/null || true
  fi
  rm -rf "$work" 2>/dev/null || { sleep 1; rm -rf "$work"; } || true
  exit "$status"
}
trap cleanup EXIT

# In a session of its own, so that the cleanup can reach everything it started.
VELMORA_BUILD_DIR="$build/app-only" VELMORA_DATA_DIR="$work/data" GTK_MODULES="$probe" \
  setsid bash "$src/tools/run.sh" </dev/null >"$log" 2>&1 &
pid=$!

# Building (when needed), packing the engines and both engines' first start
# take a while on a loaded machine.
deadline=$((SECONDS + 900))
until grep -qE '^PROBE(-ERROR)? ' "$log"; do
  kill -0 "$pid" 2>/dev/null || fail "tools/run.sh ended before the probe reported"
  [ "$SECONDS" -lt "$deadline" ] || fail "no report from the probe in time"
  sleep 0.2
done
grep -q "^PROBE-USER $account\$" "$log" || fail "the app did not run as $account: $(grep '^PROBE-USER' "$log")"
grep -q '^PROBE-ERROR ' "$log" && fail "the page script failed: $(grep '^PROBE-ERROR' "$log")"
grep '^PROBE ' "$log" | head -n 1 | cut -c7- >"$work/result.json"
python3 - "$work/result.json" <<'EOF'
import json, sys
r = json.load(open(sys.argv[1]))
problems = []
if r.get("failure"):
    problems.append(f"page: {r['failure']}")
for engine in ("postgresql", "mariadb"):
    e = r["engines"].get(engine, {})
    statuses = e.get("statuses", [])
    print(f"{engine}: {' -> '.join(statuses)}")
    if e.get("failure") or e.get("final") != "running" or "stopped" not in statuses:
        problems.append(f"{engine}: statuses {statuses}, final {e.get('final')!r}, "
                        f"failure {e.get('failure')!r}\n{e.get('logs', '')}")
if r.get("stopAll"):
    problems.append(f"stop all: {r['stopAll']}")
if problems:
    print("toasts: " + json.dumps(r.get("toasts", [])))
    print("run-as-root checks failed:\n  " + "\n  ".join(problems))
    sys.exit(1)
EOF

# The probe quits the app; run.sh ends with it.
status=0
for _ in $(seq 600); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
kill -0 "$pid" 2>/dev/null && fail "tools/run.sh still runs after the app quit"
wait "$pid" || status=$?
pid=""
[ "$status" -eq 0 ] || fail "tools/run.sh exited $status"
for _ in $(seq 100); do
  [ -z "$(engine_pids)" ] && ! pgrep -u "$account" >/dev/null && break
  sleep 0.1
done
[ -z "$(engine_pids)" ] || fail "engine processes left: $(engine_pids)"
left="$(pgrep -u "$account" -a || true)"
[ -z "$left" ] || fail "processes of $account left: $left"
echo "run-as-root checks passed"
