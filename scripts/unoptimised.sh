#!/usr/bin/env bash
# The engine's tests built at -O0 (preset unoptimised, in build-unoptimised/). The optimised
# builds inline every function of the vector lanes whether or not it asks; here only what asks
# is, so a function of AVX2 lanes left to the baseline's calling convention, or a result that
# hangs on the compiler's choices, fails here first.
# Usage: scripts/unoptimised.sh   (JOBS: build jobs, default every core)
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${JOBS:-$(nproc)}
cmake --preset unoptimised >/dev/null
cmake --build --preset unoptimised -j"$jobs"
build-unoptimised/bin/engine_tests --gtest_brief=1
build-unoptimised/bin/engine_parallel_test --gtest_brief=1
