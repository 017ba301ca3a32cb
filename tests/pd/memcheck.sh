#!/usr/bin/env bash
# The Pd externals under valgrind's memcheck, in real Pd. Builds them in build-memcheck/ (preset
# memcheck: without the AVX2 paths, some of whose instructions valgrind cannot decode), then runs
# each help patch of build-memcheck/pd and a patch of larger flocks for a few logical seconds,
# and the bad-input patches of tests/pd/patches, each in its own `pd -batch` under memcheck.
# Each patch is closed before Pd quits, so that its objects are freed: a block still held at the
# end is a leak, not an object alive at exit.
# Fails on any memory error (invalid read, write or free, use of an uninitialised value), on any
# definitely lost block that tests/pd/memcheck.supp does not name as Pd's own, and on a run that
# crashed or never opened its patch. Logs: build-memcheck/memcheck/.
# Usage: tests/pd/memcheck.sh   (MEMCHECK_SECONDS: logical seconds per patch, default 3;
# JOBS: build jobs, default every core)
set -euo pipefail
cd "$(dirname "$0")/../.."
jobs=${JOBS:-$(nproc)}
seconds=${MEMCHECK_SECONDS:-3}
if ! command -v valgrind >/dev/null; then
  echo "memcheck: valgrind is not installed (Debian: valgrind)" >&2
  exit 1
fi

cmake --preset memcheck >/dev/null
cmake --build --preset memcheck -j"$jobs"
build=$PWD/build-memcheck
work=$build/memcheck
rm -rf "$work"
mkdir -p "$work/lib"
# The tests' own Pd library (fullprint, oddfloat), which the bad-input patches use.
pd_include=$(sed -n 's/^PD_INCLUDE_DIR:PATH=//p' "$build/CMakeCache.txt")
cc -shared -fPIC -g -O1 -I"$pd_include" tests/pd/flocktest.c -o "$work/lib/flocktest.pd_linux"

# opener PATCH DIR MS: a patch that opens DIR/PATCH, lets MS ms of logical time pass (at once in
# -batch), closes it and quits.
opener() {
  cat <<EOF
#N canvas 0 0 640 420 12;
#X obj 20 40 loadbang;
#X msg 20 70 \\; pd open $1 $2;
#X obj 200 70 delay $3;
#X msg 200 100 \\; pd-$1 menuclose 1 \\; pd quit;
#X connect 0 0 1 0;
#X connect 0 0 2 0;
#X connect 2 0 3 0;
EOF
}

failed=()
# check PATCH DIR MS [PD OPTION...]: runs DIR/PATCH through an opener under memcheck.
check() {
  local patch=$1 dir=$2 ms=$3 start=$SECONDS rc=0
  shift 3
  local name=${patch%.pd}
  opener "$patch" "$dir" "$ms" >"$work/open-$name.pd"
  timeout 600 valgrind --tool=memcheck --leak-check=full --show-leak-kinds=definite,possible \
    --errors-for-leak-kinds=definite --error-exitcode=99 --num-callers=40 \
    --suppressions=tests/pd/memcheck.supp --log-file="$work/$name.valgrind" \
    pd -nogui -nosound -noprefs -nrt -batch -path "$build/pd" "$@" "$work/open-$name.pd" \
    >"$work/$name.pd.log" 2>&1 || rc=$?
  local verdict=clean
  if [ $rc -eq 99 ]; then
    verdict="memory errors"
  elif grep -q "unhandled instruction" "$work/$name.valgrind" "$work/$name.pd.log"; then
    verdict="an instruction valgrind cannot decode (built with the AVX2 paths?)"
  elif [ $rc -ne 0 ]; then
    verdict="pd or valgrind failed (exit $rc)"
  elif grep -q "pd-$patch: no such object" "$work/$name.pd.log"; then
    verdict="the patch never opened"
  elif [[ $patch == *-help.pd ]] && grep -q "couldn't create" "$work/$name.pd.log"; then
    verdict="an object was not created"
  fi
  local possibly
  possibly=$(sed -n 's/.*possibly lost: \(.*\)$/\1/p' "$work/$name.valgrind" 2>/dev/null || true)
  echo "memcheck: $patch $verdict (possibly lost: ${possibly:-none}; $((SECONDS - start)) s)"
  if [ "$verdict" != clean ]; then
    failed+=("$patch")
    head -n 300 "$work/$name.valgrind" "$work/$name.pd.log" >&2 || true
  fi
}

shopt -s nullglob
helps=("$build"/pd/*-help.pd)
if [ ${#helps[@]} -eq 0 ]; then
  echo "memcheck: no help patch in $build/pd" >&2
  exit 1
fi
for help in "${helps[@]}"; do
  check "$(basename "$help")" "$build/pd" $((seconds * 1000))
done
# The help patches' flocks are small enough for the scan; these take the tree (200 boids), the
# grid (2000) and the four-boid steps, in both dimensions.
cat >"$work/flocks.pd" <<'EOF'
#N canvas 0 0 640 300 12;
#X obj 20 40 loadbang;
#X obj 20 70 metro 40;
#X obj 20 100 t b b b b;
#X obj 20 140 flock3d 200;
#X obj 120 170 flock2d 200;
#X obj 220 200 jit.flock3d @number 2000 @mode 2;
#X obj 220 230 kelp.jit.flockrender;
#X obj 420 260 jit.flock2d @number 2000 @mode 1;
#X connect 0 0 1 0;
#X connect 1 0 2 0;
#X connect 2 0 3 0;
#X connect 2 1 4 0;
#X connect 2 2 5 0;
#X connect 5 0 6 0;
#X connect 2 3 7 0;
EOF
check flocks.pd "$work" $((seconds * 1000))
# The same objects stepping on three of the host's workers: flocks with room for two parts.
cat >"$work/workers.pd" <<'EOF'
#N canvas 0 0 640 300 12;
#X obj 20 40 loadbang;
#X obj 20 70 metro 40;
#X obj 20 100 t b b b b;
#X obj 20 140 flock3d 4200;
#X obj 120 170 flock2d 4200;
#X obj 220 200 jit.flock3d @number 4500 @mode 2;
#X obj 420 260 jit.flock2d @number 4500 @mode 1;
#X msg 300 40 \; flockobjects threads 3;
#X connect 0 0 1 0;
#X connect 0 0 7 0;
#X connect 1 0 2 0;
#X connect 2 0 3 0;
#X connect 2 1 4 0;
#X connect 2 2 5 0;
#X connect 2 3 6 0;
EOF
check workers.pd "$work" 400
# The bad-input patches quit as soon as they have run; here they stay open until closed.
for bad in bad_input render_bad; do
  sed 's/\\; pd quit;$/\\; pd dsp 0;/' "tests/pd/patches/$bad.pd" >"$work/$bad.pd"
  check "$bad.pd" "$work" 100 -path "$work/lib" -lib flocktest
done

if [ ${#failed[@]} -gt 0 ]; then
  echo "memcheck: FAILED: ${failed[*]} (logs in $work)"
  exit 1
fi
echo "memcheck: all ${#helps[@]} help patches, the larger flocks, on workers too, and 2 bad-input patches clean"
