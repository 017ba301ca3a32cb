#!/usr/bin/env bash
# Installs the Debian packages the build and tests need, when they are missing and we are root.
# With no PACKAGE, the build's prerequisites: every target of `cmake --preset release`, the Pd
# externals and flockhost's drawing objects included (scripts/test.sh adds what its jobs need).
# Usage: scripts/deps.sh [PACKAGE...]
set -euo pipefail
if [ $# -eq 0 ]; then
  set -- cmake make g++ pkgconf python3 git libgtest-dev libgmock-dev libbenchmark-dev \
    libcairo2-dev libgif-dev puredata-dev
fi
missing=()
for p in "$@"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
if [ "$(id -u)" -ne 0 ]; then
  echo "deps: missing packages: ${missing[*]} (install them, or run as root)" >&2
  exit 1
fi
echo "deps: installing ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq >/dev/null
apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
