#!/usr/bin/env bash
# The sanitizer jobs, each from a fresh build:
#   build-asan/  (preset asan) the whole test suite under AddressSanitizer and UndefinedBehaviorSanitizer
#                (clang, whose -fsanitize=function also checks every handler call's type);
#   build-tsan/  (preset tsan) the threading tests (ctest label "threads": the soak, the host's and the list
#                objects' thread tests, the engine's step in parts) under ThreadSanitizer, only their
#                targets built.
# Any sanitizer report fails the test that shows it.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh cmake g++ clang libclang-rt-14-dev libgtest-dev libgmock-dev pkgconf \
  libcairo2-dev libgif-dev
jobs=${JOBS:-$(nproc)}
export UBSAN_OPTIONS=print_stacktrace=1
export TSAN_OPTIONS=second_deadlock_stack=1

rm -rf build-asan build-tsan
cmake --preset asan >/dev/null
cmake --build --preset asan -j"$jobs"
asan=passed
ctest --preset asan -j"$jobs" || asan=FAILED

cmake --preset tsan >/dev/null
cmake --build --preset tsan -j"$jobs"
tsan=passed
ctest --preset tsan -j"$jobs" || tsan=FAILED

echo "sanitize: ASan+UBSan suite $asan; TSan threading tests $tsan"
[ $asan = passed ] && [ $tsan = passed ]
