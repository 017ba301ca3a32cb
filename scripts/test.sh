#!/usr/bin/env bash
# Every test: installs what a fresh machine lacks, builds in build/ (preset debug), runs ctest,
# then the sanitizer jobs (scripts/sanitize.sh: the suite under ASan+UBSan, the threading tests
# under TSan), the engine's tests unoptimised (scripts/unoptimised.sh), the Pd externals in Pd under valgrind where it is installed (tests/pd/memcheck.sh),
# the fuzzers for a bounded time (scripts/fuzz.sh), and builds the Windows
# deliverables and compares them under Wine with build/ (scripts/windows.sh). Ends with one
# summary line.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh cmake make g++ libgtest-dev libgmock-dev libbenchmark-dev pkgconf libcairo2-dev libgif-dev \
  puredata-core puredata-dev unzip gem xvfb libgl1-mesa-dri imagemagick pd-iemmatrix valgrind
jobs=${JOBS:-$(nproc)}
# FLOCK_PD=ON: the Pd externals and their tests in real Pd are never skipped here.
cmake --preset debug -DFLOCK_PD=ON >/dev/null
cmake --build --preset debug -j"$jobs"
linux=passed
ctest --preset debug -j"$jobs" | tee build/ctest.log || linux=FAILED
# The count of ctest cases for the closing line.
cases=$(grep -oE "tests failed out of [0-9]+" build/ctest.log | grep -oE "[0-9]+$" || echo 0)
# step NAME COMMAND...: runs a step, says how long it took, and records FAILED in NAME.
step() {
  local name=$1 start=$SECONDS
  shift
  printf -v "$name" passed
  "$@" || printf -v "$name" FAILED
  echo "test: $* took $((SECONDS - start)) s"
}
step sanitizers scripts/sanitize.sh
step unoptimised scripts/unoptimised.sh
# The Pd externals in Pd under valgrind's memcheck, where valgrind is installed.
memcheck="skipped (no valgrind)"
if command -v valgrind >/dev/null; then step memcheck tests/pd/memcheck.sh; fi
step fuzzing scripts/fuzz.sh
windows=passed
scripts/windows.sh build || windows=FAILED
if [ $linux = passed ] && [ $sanitizers = passed ] && [ $unoptimised = passed ] &&
  [ "$memcheck" != FAILED ] &&
  [ $fuzzing = passed ] && [ $windows = passed ]; then
  echo "test: all passed (Linux ctest; sanitizers; engine unoptimised; Pd memcheck $memcheck; fuzzers; Windows build, table checks and Wine comparison)"
  echo "test: $cases passed, 0 failed"
else
  echo "test: FAILED (Linux ctest $linux; sanitizers $sanitizers; engine unoptimised $unoptimised; Pd memcheck $memcheck; fuzzers $fuzzing; Windows $windows)"
  exit 1
fi
