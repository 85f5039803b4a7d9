#!/usr/bin/env bash
# The real window under Xvfb with a private D-Bus session: it opens with the
# right title and fixed size, its page reaches the backend through the bridge
# and hears events, a screenshot is kept, hiding and a second launch work
# (the second process exits 0 and the first shows its window again), and a
# terminate request and the close button go through the before-close hook.
#
# Usage: window_check.sh DRIVER PAGE_SCRIPT ARTIFACTS_DIR
set -euo pipefail

# shellcheck source=session_env.sh
source "$(dirname "${BASH_SOURCE[0]}")/session_env.sh"
velmora_in_session 1280x800x24 "$0" "$@"

driver="$1"
page_script="$2"
artifacts="${VELMORA_ARTIFACTS_DIR:-$3}"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
project_file="$here/../../project.json"

work="$(mktemp -d "${TMPDIR:-/tmp}/velmora-window.XXXXXX")"
mkdir -p "$work/home" "$work/bin" "$artifacts"
export HOME="$work/home" XDG_DATA_HOME="$work/home/data" XDG_CACHE_HOME="$work/home/cache" \
  XDG_CONFIG_HOME="$work/home/config"
# The browser opener the shell finds first: it only records its arguments.
cat >"$work/bin/xdg-open" <<EOF
#!/bin/sh
printf '%s|%s\n' "\$#" "\$*" >>"$work/opened.log"
EOF
chmod +x "$work/bin/xdg-open"
export PATH="$work/bin:$PATH"

pid=""
cleanup() {
  local status=$?
  exec 3>&- 2>/dev/null || true
  if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
    kill -KILL "$pid" 2>/dev/null || true
  fi
  [ -n "$pid" ] && wait "$pid" 2>/dev/null || true
  if [ "$status" -ne 0 ]; then
    echo "--- driver output"; cat "$work/out.log" 2>/dev/null || true
    echo "--- driver errors"; tail -n 40 "$work/err.log" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# Waits until the driver has printed a line matching $1 (at most $2 seconds).
wait_for() {
  local pattern="$1" limit="${2:-20}" i
  for ((i = 0; i < limit * 10; i++)); do
    grep -qE "$pattern" "$work/out.log" 2>/dev/null && return 0
    sleep 0.1
  done
  fail "no line matching '$pattern' within ${limit}s"
}

visible_window() {
  xdotool search --onlyvisible --name '^Velmora$' 2>/dev/null | head -n 1
}

mkfifo "$work/commands"
"$driver" "$page_script" <"$work/commands" >"$work/out.log" 2>"$work/err.log" &
pid=$!
exec 3>"$work/commands"

wait_for '^STARTUP$' 30
wait_for '^PAGE' 60
grep -q '^PAGE-ERROR' "$work/out.log" && fail "the page script failed: $(grep '^PAGE-ERROR' "$work/out.log")"

# What the page saw of the bridge.
grep '^PAGE ' "$work/out.log" | head -n 1 | cut -c6- >"$work/page.json"
python3 - "$work/page.json" "$project_file" <<'EOF'
import json, sys
r = json.load(open(sys.argv[1]))
version = json.load(open(sys.argv[2]))["info"]["productVersion"]
problems = []
def expect(name, got, want):
    if got != want:
        problems.append(f"{name}: got {got!r}, want {want!r}")
expect("origin", r["origin"], "velmora://app")
expect("bridge present", r["hasBridge"], True)
expect("methods", r["methods"],
       ["GetAppVersion", "TestAsk", "TestEcho", "TestEmit", "TestFail", "TestMeet", "TestOpen",
        "TestSleep"])
expect("version", r["version"], version)
expect("echo", r["echo"],
       {"list": [1, "ü ✓", None, 2.5], "nested": {"ok": True}, "quote": '"</script>'})
expect("backend error", r["failure"], {"rejected": "test: backend says no"})
expect("too many arguments", r["tooMany"],
       {"rejected": "GetAppVersion: expected 0 arguments, got 1"})
expect("too few arguments", r["tooFew"], {"rejected": "TestSleep: expected 2 arguments, got 1"})
expect("wrong type", r["wrongType"],
       {"rejected": "TestSleep: argument 1: expected a whole number, got a string"})
expect("forged message", r["forged"], {"rejected": "bridge message refused"})
expect("deep arguments", r["deepArgs"],
       {"rejected": "malformed bridge message: JSON nested deeper than 64 levels"})
expect("deep id", r["deepId"], {"rejected": "GetAppVersion: reply does not match the call"})
expect("bridge after deep messages", r["afterDeep"], version)
expect("calls side by side", r["concurrent"], ["met", "met"])
expect("many calls", r["many"], list(range(25)))
expect("events sent", r["emitted"], 200)
expect("events received", r["ticksCount"], 200)
expect("events in order", r["ticksInOrder"], True)
expect("second listener", r["secondListenerCount"], 200)
expect("events after off", r["ticksAfterOff"], 200)
dialog = {"title": "Quit Velmora", "message": "Orders (postgresql) is currently running.",
          "modal": True, "over_main_window": True, "buttons": ["Quit and Stop", "Cancel"]}
expect("question, Enter", r["askDefault"], {"answer": "Quit and Stop", "dialog": dialog})
expect("question, Escape", r["askEscape"], {"answer": "Cancel", "dialog": dialog})
expect("navigation elsewhere", r["navigation"], "stayed")
expect("bridge after refused navigation", r["bridgeAfterNavigation"], version)
if problems:
    print("page checks failed:\n  " + "\n  ".join(problems))
    sys.exit(1)
print("page checks passed")
EOF

# The window: title and a fixed 850 x 660.
wid="$(visible_window)"
[ -n "$wid" ] || fail "no visible window titled Velmora"
xprop -id "$wid" _NET_WM_NAME | grep -q '= "Velmora"$' || fail "title: $(xprop -id "$wid" _NET_WM_NAME)"
geometry="$(xdotool getwindowgeometry "$wid")"
grep -q 'Geometry: 850x660' <<<"$geometry" || fail "size: $geometry"
hints="$(xprop -id "$wid" WM_NORMAL_HINTS)"
grep -q 'program specified minimum size: 850 by 660' <<<"$hints" || fail "minimum size: $hints"
grep -q 'program specified maximum size: 850 by 660' <<<"$hints" || fail "maximum size: $hints"

# The screenshot, kept for the reader; the window area must show a page, not
# one flat colour. A busy machine may need a moment for the first frame.
shot="$artifacts/shell-window.png"
convert_bin=/usr/bin/convert
[ -x "$convert_bin" ] || convert_bin=convert
spread=0
for _ in $(seq 20); do
  import -window root "$shot"
  [ -s "$shot" ] || fail "no screenshot"
  spread="$("$convert_bin" "$shot" -crop 850x660+0+0 +repage -format '%[fx:standard_deviation]' info:)"
  python3 -c "import sys; sys.exit(0 if float('$spread') > 0.005 else 1)" && break
  spread=0
  sleep 0.5
done
[ "$spread" != 0 ] || fail "the window stayed blank: $("$convert_bin" "$shot" -crop 850x660+0+0 +repage -format '%[fx:mean.r],%[fx:mean.g],%[fx:mean.b]' info:)"
echo "screenshot: $shot"

# Only the safe address reached the opener, as one argument.
[ -f "$work/opened.log" ] || sleep 1
opened="$(cat "$work/opened.log" 2>/dev/null || true)"
[ "$opened" = "1|https://127.0.0.1:9/velmora-test-page" ] || fail "opener got: '$opened'"

# Hidden, then shown again by a second launch, which exits 0.
echo hide >&3
wait_for '^OK hide$'
for _ in $(seq 50); do [ -z "$(visible_window)" ] && break; sleep 0.1; done
[ -z "$(visible_window)" ] || fail "the window is still visible after HideWindow"
status=0
timeout 20 "$driver" </dev/null >"$work/second.log" 2>&1 || status=$?
[ "$status" -eq 0 ] || fail "second launch exited $status: $(cat "$work/second.log")"
grep -q STARTUP "$work/second.log" && fail "the second launch started a window of its own"
wait_for '^SECOND-LAUNCH$'
for _ in $(seq 50); do [ -n "$(visible_window)" ] && break; sleep 0.1; done
[ -n "$(visible_window)" ] || fail "the second launch did not bring the window back"

# A terminate request goes to its hook; the before-close hook may keep the app.
kill -TERM "$pid"
wait_for '^TERMINATE$'
wait_for '^BEFORE-CLOSE keep$'
sleep 0.3
kill -0 "$pid" 2>/dev/null || fail "the process ended although the before-close hook kept it"
[ -n "$(visible_window)" ] || fail "the window went away although the before-close hook kept it"

# The close button: this time the hook lets the quit through.
echo close >&3
wait_for '^BEFORE-CLOSE quit$'
wait_for '^SHUTDOWN$'
status=0
wait "$pid" || status=$?
pid=""
[ "$status" -eq 0 ] || fail "the application exited $status after the quit"
echo "window checks passed"
