#!/usr/bin/env bash
# Builds optimised and runs the step benchmarks.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh cmake g++ libgtest-dev libgmock-dev libbenchmark-dev
cmake -S . -B build-release -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build-release -j"$(nproc)" --target flock_bench
build-release/bin/flock_bench "$@"
