#!/usr/bin/env bash
# Builds the Pd externals (preset pd, in build-pd/) and makes Pd's package-manager archive of
# them and their help patches, OUT/flockobjects[vVERSION](Linux-amd64-32).dek (OUT: build-pd/package
# when not given; the version is the CMake project's). The last line says where it went.
# Usage: scripts/pd-package.sh [OUT]
set -euo pipefail
out=$(realpath -m "${1:-$(dirname "$0")/../build-pd/package}")
cd "$(dirname "$0")/.."
scripts/deps.sh cmake g++ binutils puredata-core puredata-dev
cmake --preset pd -DFLOCK_PD_PACKAGE_DIR="$out" >/dev/null
cmake --build --preset pd -j"${JOBS:-$(nproc)}" --target pd_package >/dev/null
archive=$(find "$out" -maxdepth 1 -name 'flockobjects*.dek')
echo "pd-package: $archive"
