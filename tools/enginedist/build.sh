#!/usr/bin/env bash
# Builds the local engine distribution from this machine's Debian engine
# packages: one archive per engine (and a zip of Redis besides), an index of
# them and a release manifest whose archive URLs start with BASE_URL.
#
#   tools/enginedist/build.sh OUTDIR [BASE_URL]     (BASE_URL: http://127.0.0.1:8479)
#
# The archives are rebuilt only when the engine packages or the builder change;
# otherwise only manifest.json is rewritten. Safe to run from several processes
# at once (they take turns on OUTDIR/.lock).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
repo="$(cd "$here/../.." && pwd)"

if [ $# -lt 1 ] || [ $# -gt 2 ]; then
  echo "usage: $0 OUTDIR [BASE_URL]" >&2
  exit 2
fi

needed=(postgresql-15 mariadb-server redis-server redis-tools zip)
# One query for all of them: dpkg-query is slow to start on a full system.
installed="$(dpkg-query -W -f='${Package} ${Status}\n' "${needed[@]}" 2>/dev/null || true)"
missing=()
for p in "${needed[@]}"; do
  if ! grep -q "^$p install ok installed\$" <<<"$installed"; then
    missing+=("$p")
  fi
done
if [ ${#missing[@]} -gt 0 ]; then
  if [ "$(id -u)" -eq 0 ] || sudo -n true 2>/dev/null; then
    bash "$repo/tools/install-deps.sh"
  else
    echo "enginedist: missing Debian packages: ${missing[*]}; run tools/install-deps.sh as root" >&2
    exit 1
  fi
fi

# Debian's own interpreter: the builder needs nothing beyond the standard library.
exec /usr/bin/python3 "$here/build.py" "$@"
