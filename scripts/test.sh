#!/usr/bin/env bash
# Every test: installs what a fresh machine lacks, builds from scratch in build/, runs ctest,
# then builds the Windows deliverables and compares them under Wine with build/
# (scripts/windows.sh). Ends with one summary line.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh cmake g++ libgtest-dev libgmock-dev libbenchmark-dev pkgconf libcairo2-dev libgif-dev
jobs=$(nproc)
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DFLOCK_DRAWING=ON >/dev/null
cmake --build build -j"$jobs"
linux=passed
ctest --test-dir build -j"$jobs" --output-on-failure || linux=FAILED
windows=passed
scripts/windows.sh build || windows=FAILED
if [ $linux = passed ] && [ $windows = passed ]; then
  echo "test: all passed (Linux ctest; Windows build, table checks and Wine comparison)"
else
  echo "test: FAILED (Linux ctest $linux; Windows $windows)"
  exit 1
fi
