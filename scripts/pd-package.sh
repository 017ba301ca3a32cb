#!/usr/bin/env bash
# Builds the Pd externals optimised in build-pd/ and makes Pd's package-manager archive of them
# and their help patches, OUT/flockobjects[vVERSION](Linux-amd64-32).dek (OUT: build-pd/package
# when not given; the version is the CMake project's). The last line says where it went.
# Usage: scripts/pd-package.sh [OUT]
set -euo pipefail
out=$(realpath -m "${1:-$(dirname "$0")/../build-pd/package}")
cd "$(dirname "$0")/.."
scripts/deps.sh cmake g++ puredata-core puredata-dev
cmake -S . -B build-pd -DCMAKE_BUILD_TYPE=Release -DFLOCK_PD=ON -DFLOCK_BUILD_TESTS=OFF \
  -DFLOCK_BUILD_BENCH=OFF -DFLOCK_PD_PACKAGE_DIR="$out" >/dev/null
# At most six jobs: the build machines are shared.
jobs=$(nproc)
((jobs > 6)) && jobs=6
cmake --build build-pd -j"$jobs" --target pd_package >/dev/null
archive=$(find "$out" -maxdepth 1 -name 'flockobjects*.dek')
echo "pd-package: $archive"
