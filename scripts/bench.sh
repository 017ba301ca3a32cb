#!/usr/bin/env bash
# Builds optimised and runs the step benchmarks.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh cmake g++ libgtest-dev libgmock-dev libbenchmark-dev
cmake --preset release >/dev/null
cmake --build --preset release -j"${JOBS:-$(nproc)}" --target flock_bench
build-release/bin/flock_bench "$@"
