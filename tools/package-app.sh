#!/usr/bin/env bash
# Builds the application package that self-update installs on Linux: a
# gzip-compressed tar holding one folder, Velmora/, with the executable, any
# further files given, and the marker file .velmora-app that identifies an
# installed application folder (unpacking the package is the installation).
#
# Usage: tools/package-app.sh EXECUTABLE OUTPUT.tar.gz [FILE...]
set -euo pipefail
if [ "$#" -lt 2 ]; then
  echo "usage: $0 EXECUTABLE OUTPUT.tar.gz [FILE...]" >&2
  exit 2
fi
exe="$1"
out="$2"
shift 2

stage="$(mktemp -d)"
trap 'rm -rf "$stage"' EXIT
mkdir "$stage/Velmora"
install -m 0755 "$exe" "$stage/Velmora/$(basename "$exe")"
for f in "$@"; do
  cp -a "$f" "$stage/Velmora/"
done
printf 'com.velmora.app\n' >"$stage/Velmora/.velmora-app"
tar -czf "$out" -C "$stage" --owner=0 --group=0 --numeric-owner Velmora
