#!/usr/bin/env bash
# Runs a benchmark that needs a slow disk (cgroup v1 blkio write throttle) as
# an unprivileged user: PostgreSQL and MariaDB refuse root, and only root may
# hand out a blkio group.
#
# As root, it makes /sys/fs/cgroup/blkio/velmora-bench owned by the user (the
# folder and its cgroup.procs and tasks: a group the user makes inside it is
# then the user's own, and the user may move its own processes in and out),
# and runs BENCH as that user with VELMORA_SLOW_DISK_CGROUP (that folder) and
# VELMORA_SLOW_DISK_DEVICE (MAJ:MIN of the disk under the benchmark's
# temporary folder) set.
#
# Usage (as root): bench/stop/run_slow_disk.sh BENCH [ARGS...]
#   e.g. bench/stop/run_slow_disk.sh \
#          /var/tmp/velmora-test/KEY/build/bench/stop/slow_disk_stop_bench --rounds 3
# BENCH and its build folder must be readable by the user (the build folder
# tools/test.sh makes under /var/tmp/velmora-test is). VELMORA_BENCH_USER
# names another user (default velmora-test, which tools/test.sh creates);
# VELMORA_TEST_TMP another temporary folder (default /tmp).
set -euo pipefail
if [ "$#" -lt 1 ]; then
  echo "usage: $0 BENCH [ARGS...]" >&2
  exit 2
fi
if [ "$(id -u)" -ne 0 ]; then
  echo "$0: run as root (it prepares a blkio cgroup for the benchmark's user)" >&2
  exit 2
fi
user="${VELMORA_BENCH_USER:-velmora-test}"
id "$user" >/dev/null 2>&1 || { echo "$0: no user $user (tools/test.sh creates velmora-test)" >&2; exit 2; }
bench="$(realpath "$1")"
shift

blkio=/sys/fs/cgroup/blkio
[ -d "$blkio" ] || { echo "$0: no cgroup v1 blkio hierarchy at $blkio" >&2; exit 2; }
group="$blkio/velmora-bench"
mkdir -p "$group"
chown "$user:" "$group" "$group/cgroup.procs" "$group/tasks"

tmp="${VELMORA_TEST_TMP:-/tmp}"
device="$(findmnt -no MAJ:MIN -T "$tmp" | tr -d ' ')"
[ -n "$device" ] || { echo "$0: no device for $tmp" >&2; exit 2; }

home="$(getent passwd "$user" | cut -d: -f6)"
status=0
runuser -u "$user" -- env -i \
  HOME="$home" PATH="/usr/local/bin:/usr/bin:/bin" LANG=C.UTF-8 TERM="${TERM:-dumb}" \
  VELMORA_TEST_TMP="$tmp" \
  VELMORA_SLOW_DISK_CGROUP="$group" VELMORA_SLOW_DISK_DEVICE="$device" \
  "$bench" "$@" || status=$?

# Whatever the benchmark left in the group goes back to the root group; the
# group's own children are the benchmark's to remove, and are removed here
# when it could not.
for child in "$group"/*/; do
  [ -d "$child" ] || continue
  while read -r pid; do echo "$pid" > "$blkio/cgroup.procs" 2>/dev/null || true; done < "$child/cgroup.procs"
  rmdir "$child" 2>/dev/null || true
done
while read -r pid; do echo "$pid" > "$blkio/cgroup.procs" 2>/dev/null || true; done < "$group/cgroup.procs"
exit "$status"
