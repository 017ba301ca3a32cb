#!/usr/bin/env bash
# Builds the Pd externals (preset pd, in build-pd/) and writes Pd's package-manager archives
# into OUT (build-pd/package when not given; the version is the CMake project's):
#   flockobjects[vVERSION](Linux-CPU-32).dek   the externals, patches, README, license
#   flockobjects[vVERSION](Sources).dek        the sources (HEAD's, in a git tree)
# each with its .dek.sha256 and .dek.txt (pd/package.cmake). The last line says where they went.
# Usage: scripts/pd-package.sh [OUT]
set -euo pipefail
out=$(realpath -m "${1:-$(dirname "$0")/../build-pd/package}")
cd "$(dirname "$0")/.."
scripts/deps.sh cmake g++ binutils puredata-core puredata-dev
# pd/package.cmake removes its staging folder itself; this catches a run stopped halfway.
trap 'rm -rf "$out"/.flockobjects-stage-*' EXIT
trap 'exit 130' INT TERM
cmake --preset pd -DFLOCK_PD_PACKAGE_DIR="$out" >/dev/null
if ! log=$(cmake --build --preset pd -j"${JOBS:-$(nproc)}" --target pd_package 2>&1); then
  echo "$log" >&2
  exit 1
fi
grep -o 'pd package: .*' <<<"$log"
names=()
for f in "$out"/flockobjects*.dek; do
  if [ ! -f "$f.sha256" ] || [ ! -f "$f.txt" ]; then
    echo "pd-package: $f lacks its .sha256 or .txt" >&2
    exit 1
  fi
  names+=("${f##*/}")
done
echo "pd-package: ${names[*]} in $out, each with its .dek.sha256 and .dek.txt"
