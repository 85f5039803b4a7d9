#!/usr/bin/env bash
# Installs what is needed, builds everything and runs every test.
#
# PostgreSQL and MariaDB refuse to run as root. As root, this script creates the
# unprivileged user velmora-test, copies the checkout to a folder that user
# owns (the clone itself may sit under /root, which the user cannot read) and
# builds and tests there as that user. As any other user it works in place.
set -euo pipefail
repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

bash "$repo/tools/install-deps.sh"

if [ "$(id -u)" -ne 0 ]; then
  exec bash "$repo/tools/test-inner.sh" "$repo" "$repo/build/test"
fi

user=velmora-test
if ! id "$user" >/dev/null 2>&1; then
  useradd --system --create-home --home-dir /var/lib/velmora-test --shell /bin/bash "$user"
fi
key="$(printf '%s' "$repo" | sha1sum | cut -c1-12)"
work="/var/tmp/velmora-test/$key"
mkdir -p "$work/src" "$work/home"
# Build outputs and node_modules stay between runs (excluded from the sync, so
# --delete keeps them); everything else mirrors the checkout exactly. Files are
# compared by content and a changed one gets the time of the copy, not the
# checkout's: a source edited while an earlier build compiled it would
# otherwise look older than its object and never be built again.
rsync -rlpgoD --checksum --delete \
  --exclude '/build/' --exclude '/frontend/node_modules/' --exclude '/frontend/dist/' \
  --exclude '/frontend/test-results/' --exclude '/.git/' \
  "$repo/" "$work/src/"
chown -R "$user:" "$work"
chmod 0755 /var/tmp/velmora-test "$work"

# A slow disk for the tests that need one: a blkio cgroup the test user may
# make child groups in (each with its own write throttle) and move its own
# processes into, and the device that holds the work folder. Tests that need
# it skip when it is not there.
slow_cgroup=""
slow_device=""
blkio=/sys/fs/cgroup/blkio
if [ -d "$blkio" ] && [ -w "$blkio" ]; then
  slow_cgroup="$blkio/$user"
  if mkdir -p "$slow_cgroup" 2>/dev/null; then
    chown "$user:" "$slow_cgroup" "$slow_cgroup/cgroup.procs" "$slow_cgroup/tasks"
    slow_device="$(findmnt -no MAJ:MIN -T "$work" 2>/dev/null | head -n1 | tr -d ' ')"
  else
    slow_cgroup=""
  fi
fi

status=0
runuser -u "$user" -- env -i \
  HOME="$work/home" PATH="/usr/local/bin:/usr/bin:/bin" LANG=C.UTF-8 \
  CI="${CI:-}" TERM="${TERM:-dumb}" \
  VELMORA_TEST_FILTER="${VELMORA_TEST_FILTER:-}" VELMORA_JOBS="${VELMORA_JOBS:-}" \
  VELMORA_SLOW_DISK_CGROUP="$slow_cgroup" VELMORA_SLOW_DISK_DEVICE="$slow_device" \
  bash "$work/src/tools/test-inner.sh" "$work/src" "$work/build" || status=$?

# The README's first command as root, on a virtual display: the app runs as
# an account of its own, and PostgreSQL and MariaDB work in its window. It
# uses the build just made (tools/run.sh's own configuration, built by
# test-inner.sh unless a filter left it out); files it leaves to root in the
# mirror are handed back to the test user by the next run's chown.
filter="${VELMORA_TEST_FILTER:-}"

# Only root may make a file immutable: the store's test of a mapped index it
# cannot write skips as the test user, and runs here again as root.
store_root_test=Store.AnIndexThatCannotBeWrittenRefusesEveryCallWithoutACrash
if [ "$status" -eq 0 ] && { [ -z "$filter" ] || [[ $store_root_test =~ $filter ]]; }; then
  echo "== $store_root_test, as root"
  "$work/build/tests/store_test" --gtest_filter="$store_root_test" || status=$?
fi
if [ "$status" -eq 0 ] && { [ -z "$filter" ] || [[ shell_run_as_root =~ $filter ]]; }; then
  echo "== shell_run_as_root: tools/run.sh as root"
  bash "$work/src/tests/shell/run_root_check.sh" "$work/src" "$work/build" || status=$?
fi

# Artifacts (screenshots, benchmark output) are copied back for the reader.
if [ -d "$work/build/artifacts" ]; then
  mkdir -p "$repo/build/artifacts"
  cp -a "$work/build/artifacts/." "$repo/build/artifacts/" 2>/dev/null || true
fi
exit "$status"
