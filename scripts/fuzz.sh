#!/usr/bin/env bash
# Fuzzes, with AddressSanitizer and UndefinedBehaviorSanitizer, flockhost's script runner with
# every plug-in loaded (fuzz_script, seeded with examples/) and the matrix_calc of the matrix
# and render objects (fuzz_matrix_calc, seeded with fuzz/corpus/matrix_calc/), both at once,
# for FUZZ_SECONDS each (default 60). Builds with clang in build-fuzz/ (preset fuzz), whose corpus/ keeps
# what a run learnt for the next. Fails on any finding; the input that shows it is written to
# tests/regression/<fuzzer>/, where the ctest replay keeps it once it is mended.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh cmake g++ clang libclang-rt-14-dev
seconds=${FUZZ_SECONDS:-60}
build=build-fuzz  # the fuzz preset's folder

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j"${JOBS:-$(nproc)}"
# The driver links the C++ library ahead of the shared sanitizer runtime, which must come first.
runtime=$(clang++ -print-file-name=libclang_rt.asan-x86_64.so)

# fuzz NAME SEED_DIR [OPTION...]: one fuzzer in the background, its log in build-fuzz/.
fuzz() {
  local name=$1 seeds=$2
  shift 2
  mkdir -p "$build/corpus/$name" "tests/regression/$name"
  LD_PRELOAD=$runtime UBSAN_OPTIONS=print_stacktrace=1 "$build/bin/fuzz_$name" \
    -max_total_time="$seconds" -rss_limit_mb=2048 -timeout=30 -max_len=4096 \
    -print_final_stats=1 -artifact_prefix="tests/regression/$name/" "$@" \
    "$build/corpus/$name" "$seeds" >"$build/fuzz-$name.log" 2>&1
}

fuzz script examples -dict=fuzz/script.dict &
script=$!
fuzz matrix_calc fuzz/corpus/matrix_calc &
matrix=$!
status=0
for job in "script $script" "matrix_calc $matrix"; do
  set -- $job
  if wait "$2"; then
    result=clean
  else
    result=FINDING
    status=1
    grep -E "ERROR|runtime error|fuzz finding|SUMMARY|Test unit written" "$build/fuzz-$1.log" |
      head -n 20 >&2 || tail -n 40 "$build/fuzz-$1.log" >&2
  fi
  runs=$(grep -Eo '^stat::number_of_executed_units: *[0-9]+' "$build/fuzz-$1.log" | grep -Eo '[0-9]+$' || echo 0)
  cov=$(grep -Eo 'cov: [0-9]+ ft: [0-9]+' "$build/fuzz-$1.log" | tail -n 1 || true)
  echo "fuzz: $1: $result, $runs runs in ${seconds} s, $cov"
done
exit $status
