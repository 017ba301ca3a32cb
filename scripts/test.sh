#!/usr/bin/env bash
# Every test: installs what a fresh machine lacks, builds from scratch in build/, runs ctest.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh cmake g++ libgtest-dev libgmock-dev libbenchmark-dev
jobs=$(nproc)
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$jobs"
ctest --test-dir build -j"$jobs" --output-on-failure
