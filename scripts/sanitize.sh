#!/usr/bin/env bash
# The sanitizer jobs, each from a fresh build:
#   build-asan/  the whole test suite under AddressSanitizer and UndefinedBehaviorSanitizer
#                (clang, whose -fsanitize=function also checks every handler call's type);
#   build-tsan/  the threading tests (ctest label "threads": the soak, the host's and the list
#                objects' thread tests) under ThreadSanitizer, only their targets built.
# Any sanitizer report fails the test that shows it.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh cmake g++ clang libclang-rt-14-dev libgtest-dev libgmock-dev pkgconf \
  libcairo2-dev libgif-dev
jobs=${JOBS:-$(nproc)}
export UBSAN_OPTIONS=print_stacktrace=1
export TSAN_OPTIONS=second_deadlock_stack=1

rm -rf build-asan build-tsan
CC=clang CXX=clang++ cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DFLOCK_SANITIZE=address,undefined -DFLOCK_BUILD_BENCH=OFF -DFLOCK_DRAWING=ON >/dev/null
cmake --build build-asan -j"$jobs"
asan=passed
ctest --test-dir build-asan -j"$jobs" --output-on-failure || asan=FAILED

cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DFLOCK_SANITIZE=thread \
  -DFLOCK_BUILD_BENCH=OFF >/dev/null
cmake --build build-tsan -j"$jobs" --target soak_test host_test max_list_test
tsan=passed
ctest --test-dir build-tsan -j"$jobs" -L threads --output-on-failure || tsan=FAILED

echo "sanitize: ASan+UBSan suite $asan; TSan threading tests $tsan"
[ $asan = passed ] && [ $tsan = passed ]
