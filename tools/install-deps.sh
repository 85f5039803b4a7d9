#!/usr/bin/env bash
# Installs every Debian package the build, the app and the tests need.
# Idempotent: packages already present are left alone, and `apt-get update`
# runs at most once per invocation (and only when something is missing).
set -euo pipefail

packages=(
  # toolchain
  build-essential cmake ninja-build pkg-config git rsync ca-certificates curl
  clang-format clang-tidy-16
  # core libraries
  libsqlite3-dev libcurl4-openssl-dev libssl-dev libarchive-dev
  nlohmann-json3-dev libfmt-dev googletest libgtest-dev libgmock-dev
  libcpp-httplib-dev
  # desktop shell
  libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev libnotify-dev
  xdg-utils
  # engines packed into the local engine distribution
  postgresql postgresql-client mariadb-server mariadb-client redis-server redis-tools
  # test tooling
  xvfb xauth dbus dbus-x11 python3 python3-dbusmock x11-utils xdotool imagemagick
  webkit2gtk-driver chromium libxml2-utils zip unzip procps psmisc util-linux
  iproute2 libglib2.0-bin desktop-file-utils
  # the window benchmark reads the screen (XShm) and clicks (XTest)
  libxext-dev libxtst-dev
)

if ! command -v node >/dev/null 2>&1; then
  packages+=(nodejs npm)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q '^install ok installed$'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then
  sudo_cmd=(sudo)
fi

echo "install-deps: installing ${missing[*]}"
# Package scripts must not start the database services: the app runs its own
# servers, and the system ones would hold the default ports.
policy=/usr/sbin/policy-rc.d
created_policy=0
if [ ! -e "$policy" ]; then
  printf '#!/bin/sh\nexit 101\n' | "${sudo_cmd[@]}" tee "$policy" >/dev/null
  "${sudo_cmd[@]}" chmod 0755 "$policy"
  created_policy=1
fi
cleanup() { if [ "$created_policy" = 1 ]; then "${sudo_cmd[@]}" rm -f "$policy"; fi; }
trap cleanup EXIT

# Another apt or dpkg run (a second copy of this script, the system's own
# updates after boot) holds the package manager's locks for a while: wait for
# it rather than fail at once. apt-get waits for dpkg's locks by itself
# (DPkg::Lock::Timeout) but not for the package lists' lock, which `update`
# takes: that one is waited for here.
lock_wait=600
# apt and dpkg lock with fcntl, which /proc/locks lists by inode.
lock_holder() {
  local f ino
  for f in "$@"; do
    [ -e "$f" ] || continue
    ino=$(stat -c %i "$f")
    if grep -q ":${ino} " /proc/locks 2>/dev/null; then
      echo "$f"
      return 0
    fi
  done
  return 1
}
deadline=$((SECONDS + lock_wait))
# Runs apt-get once none of the given lock files is held, or once the wait
# is over (apt-get then reports the lock itself).
apt_get_after() {
  local locks=() held said=""
  while [ "$1" != -- ]; do locks+=("$1"); shift; done
  shift
  while held=$(lock_holder "${locks[@]}") && [ "$SECONDS" -lt "$deadline" ]; do
    if [ "$said" != "$held" ]; then
      echo "install-deps: another package manager run holds ${held}; waiting up to $((deadline - SECONDS)) s for it"
      said=$held
    fi
    sleep 1
  done
  "${sudo_cmd[@]}" env DEBIAN_FRONTEND=noninteractive \
    apt-get -o "DPkg::Lock::Timeout=$((deadline > SECONDS ? deadline - SECONDS : 1))" "$@"
}

export DEBIAN_FRONTEND=noninteractive
# A run that took the lists' lock just as the wait ended makes `update` fail
# at once: wait again while time is left.
until apt_get_after /var/lib/apt/lists/lock -- update -qq; do
  if [ "$SECONDS" -ge "$deadline" ] || ! lock_holder /var/lib/apt/lists/lock >/dev/null; then
    exit 100
  fi
done
apt_get_after /var/lib/dpkg/lock-frontend /var/lib/dpkg/lock -- \
  install -y -qq --no-install-recommends "${missing[@]}"

# The system database services are not used; keep them from holding ports.
for svc in postgresql mariadb redis-server; do
  "${sudo_cmd[@]}" service "$svc" stop >/dev/null 2>&1 || true
done
