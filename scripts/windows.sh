#!/usr/bin/env bash
# The Windows deliverables: cross-builds them with MinGW-w64 into build-mingw/bin (preset mingw), checks their
# export and import tables, and runs every deterministic patch script with flockhost.exe under
# Wine against the Linux flockhost, line for line, and flockhost.exe at 3 workers against itself at 1.
#
# Usage: scripts/windows.sh [LINUX_BUILD_DIR]
#   LINUX_BUILD_DIR: a built Linux tree to compare with (scripts/test.sh passes build/);
#   without it build/ (preset debug) is configured and built here.
# Scripts compared: examples/*.txt (but the drawing demos), tests/windows/scripts/*.txt, and
# every case of the golden tables in tests/host/golden/. A line "# seed: N" in a script gives
# flockhost's --seed.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
scripts/deps.sh cmake g++ libgtest-dev libgmock-dev pkgconf libcairo2-dev libgif-dev \
  g++-mingw-w64-x86-64-posix wine wine64
jobs=${JOBS:-$(nproc)}
mingw=build-mingw
work=$mingw/wine-run

# Logs a step's output and shows it only when the step fails.
quietly() {
  local log=$1
  shift
  "$@" >"$log" 2>&1 || {
    tail -n 60 "$log" >&2
    echo "windows: failed: $*" >&2
    exit 1
  }
}

rm -rf "$work"
mkdir -p "$work/scripts" "$work/out"

if [ $# -ge 1 ]; then
  linux=$1
else
  linux=build
  quietly "$work/linux-configure.log" cmake --preset debug
  quietly "$work/linux-build.log" cmake --build --preset debug -j"$jobs"
fi
for tool in flockhost flock_wincompare flock_trig_probe; do
  [ -x "$linux/bin/$tool" ] || { echo "windows: no $linux/bin/$tool; build $linux first" >&2; exit 1; }
done

echo "windows: cross build in $mingw/"
quietly "$work/configure.log" cmake --preset mingw
quietly "$work/build.log" cmake --build --preset mingw -j"$jobs"

# ---- Export and import tables -----------------------------------------------------------
faults=0
tests/windows/check_pe.sh "$mingw/bin" | sed 's/^/  /' || faults=$((faults + 1))
# The checker itself must see each kind of fault: a plug-in that exports more than main and
# lacks MaxAPI.dll, a list object importing jitlib.dll, a matrix object taking jitlib's entries
# from MaxAPI.dll (the one DLL name of its table rewritten, both being ten bytes), and a
# MaxAPI.dll that holds jitlib's interface in place of its own.
fake=$work/fake-bin
mkdir -p "$fake"
cp "$mingw"/bin/*.mxe64 "$mingw"/bin/*.dll "$mingw/bin/flockhost.exe" "$fake/"
cp "$mingw/bin/MaxAPI.dll" "$fake/flock3d.mxe64"
cp "$mingw/bin/jit.flock2d.mxe64" "$fake/flock2d.mxe64"
python3 -c 'import sys; p = sys.argv[1]; b = open(p, "rb").read(); open(p, "wb").write(b.replace(b"jitlib.dll", b"MaxAPI.dll"))' \
  "$fake/jit.flock3d.mxe64"
cp "$mingw/bin/jitlib.dll" "$fake/MaxAPI.dll"
expected_faults="FAIL MaxAPI.dll exports jitapi.h entries
FAIL MaxAPI.dll imports MaxAPI.dll
FAIL MaxAPI.dll lacks maxapi.h entries
FAIL flock2d.mxe64 imports jitlib.dll
FAIL flock3d.mxe64 does not import MaxAPI.dll
FAIL flock3d.mxe64 exports
FAIL jit.flock3d.mxe64 does not import jitlib.dll
FAIL jit.flock3d.mxe64 imports from MaxAPI.dll what maxapi.h does not declare"
if tests/windows/check_pe.sh "$fake" >/dev/null 2>"$work/fake.err" ||
  [ "$(grep '^FAIL' "$work/fake.err" | sed 's/:.*//' | LC_ALL=C sort)" != "$expected_faults" ]; then
  echo "  FAIL check_pe.sh does not report exactly the planted faults:" >&2
  sed 's/^/    /' "$work/fake.err" >&2
  faults=$((faults + 1))
fi
# The exact-arithmetic flag reaches every cross compile line.
compiles=$(grep -c '"command":' "$mingw/compile_commands.json")
exact=$(grep '"command":' "$mingw/compile_commands.json" | grep -c -- "-ffp-contract=off")
echo "  -ffp-contract=off in $exact of $compiles compile lines"
if [ "$exact" -ne "$compiles" ] || [ "$compiles" -eq 0 ]; then
  echo "  FAIL a compile line without -ffp-contract=off" >&2
  faults=$((faults + 1))
fi

# ---- Wine -------------------------------------------------------------------------------
export WINEPREFIX=$root/$mingw/wine-prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
wine=$(command -v wine || echo /usr/lib/wine/wine64)
# One server for the whole job: a program that starts just as the last one's server winds
# down meets it on its way out ("wine client error:0: recvmsg: Connection reset by peer") and
# fails. It holds its output open, hence the redirection; it is stopped when the job ends.
server=$(command -v wineserver || echo /usr/lib/wine/wineserver64)
mkdir -p "$WINEPREFIX"
"$server" -p >/dev/null 2>&1 || true
trap '"$server" -k >/dev/null 2>&1 || true' EXIT
# The first start makes the prefix.
"$wine" "$mingw/bin/flockhost.exe" --help >/dev/null 2>&1 || true

echo "windows: sin and cos on every seeding angle"
"$linux/bin/flock_trig_probe" >"$work/trig.linux"
"$wine" "$mingw/bin/flock_trig_probe.exe" >"$work/trig.windows"
trig_rc=0
"$linux/bin/flock_wincompare" trig "$work/trig.linux" "$work/trig.windows" >"$work/trig.txt" ||
  trig_rc=$?
sed 's/^/  /' "$work/trig.txt"
if [ $trig_rc -eq 2 ]; then
  echo "  FAIL the probes are no comparison" >&2
  faults=$((faults + 1))
fi

# Every case of a golden table as a script of its own.
for table in tests/host/golden/*.golden; do
  awk -v dir="$work/scripts" -v base="$(basename "$table" .golden)" '
    /^=== / {
      n++; title = substr($0, 5); seed = 1
      if (match(title, / \[seed [0-9]+\]$/)) {
        seed = substr(title, RSTART + 7, RLENGTH - 8); title = substr(title, 1, RSTART - 1)
      }
      if (file) close(file)
      file = sprintf("%s/host-%s-%02d.txt", dir, base, n)
      printf "# seed: %s\n# %s\n", seed, title > file
      inScript = 1; next
    }
    /^---$/ && inScript { inScript = 0; next }
    inScript && n { print > file }' "$table"
done

seeded_examples=" flock2d jit.flock3d jit.flock2d render-flock3d render-trails "
pinned=0 pinned_equal=0 seeded=0 seeded_equal=0 angle_scripts=0
echo "windows: flockhost.exe under Wine against the Linux flockhost"
for script in examples/*.txt tests/windows/scripts/*.txt "$work"/scripts/*.txt; do
  name=$(basename "$script" .txt)
  case "$script" in
    # The drawing demos write GIF files through record and plot, which flockhost.exe lacks.
    examples/demo-*) continue ;;
    examples/*) id=examples-$name; [[ "$seeded_examples" == *" $name "* ]] && kind=seeded || kind=pinned ;;
    tests/windows/*) id=windows-$name; [[ "$name" == seeded-* ]] && kind=seeded || kind=pinned ;;
    *) id=$name kind=pinned ;;
  esac
  seed=$(sed -n 's/^# seed: *\([0-9][0-9]*\).*/\1/p' "$script" | head -n 1)
  out=$work/out/$id
  lrc=0 wrc=0 crc=0 streams=same
  "$linux/bin/flockhost" --seed "${seed:-1}" "$script" >"$out.linux" 2>"$out.linux.err" || lrc=$?
  "$wine" "$mingw/bin/flockhost.exe" --seed "${seed:-1}" "$script" >"$out.windows" \
    2>"$out.windows.err" || wrc=$?
  verdict=$("$linux/bin/flock_wincompare" output "$script" "$out.linux" "$out.windows") || crc=$?
  if [ $lrc -ne $wrc ]; then
    verdict="exit status $lrc on Linux, $wrc on Windows; $verdict"
    crc=1 streams=differ
  elif ! cmp -s "$out.linux.err" "$out.windows.err"; then
    verdict="standard error differs: Linux \"$(head -c 200 "$out.linux.err")\", Windows \"$(head -c 200 "$out.windows.err")\""
    crc=1 streams=differ
  fi
  [[ "$verdict" == *"atan2 freedom"* ]] && angle_scripts=$((angle_scripts + 1))
  echo "$kind $script: $verdict" >>"$work/report.txt"
  if [ $kind = pinned ]; then
    pinned=$((pinned + 1))
    if [ $crc -eq 0 ]; then
      pinned_equal=$((pinned_equal + 1))
    else
      echo "  FAIL $script: $verdict" >&2
      faults=$((faults + 1))
    fi
  else
    seeded=$((seeded + 1))
    if [ $crc -eq 0 ]; then
      seeded_equal=$((seeded_equal + 1))
      echo "  seeded $script: $verdict"
    elif [ $trig_rc -eq 1 ] && [ $streams = same ]; then
      echo "  seeded $script: $verdict"
    else
      # Seeding excuses output only, and only when sin or cos differ on seeding angles.
      echo "  FAIL $script (seeded): $verdict" >&2
      faults=$((faults + 1))
    fi
  fi
done

# The host's workers on Windows: flockhost.exe prints the same at 3 workers as at 1, for flocks
# of two and three parts (flock3d seeds from the time of day, so it is left out).
cat >"$work/workers.txt" <<'EOF'
obj j jit.flock3d @number 6500 @mode 2
obj k jit.flock2d @number 4500
obj f flock2d 4200 2
repeat 3 j bang
repeat 3 k bang
repeat 3 f bang
EOF
"$wine" "$mingw/bin/flockhost.exe" --threads 1 "$work/workers.txt" >"$work/out/workers-1.windows" 2>&1 || true
"$wine" "$mingw/bin/flockhost.exe" --threads 3 "$work/workers.txt" >"$work/out/workers-3.windows" 2>&1 || true
workers_lines=$(wc -l <"$work/out/workers-1.windows")
if [ "$workers_lines" -gt 30000 ] && cmp -s "$work/out/workers-1.windows" "$work/out/workers-3.windows"; then
  echo "  workers: flockhost.exe at 3 workers prints what it prints at 1 ($workers_lines lines)"
else
  echo "  FAIL workers: flockhost.exe at 3 workers and at 1 differ, or printed too little ($workers_lines lines)" >&2
  faults=$((faults + 1))
fi

sizes=""
for p in flock3d flock2d jit.flock3d jit.flock2d kelp.jit.flockrender; do
  sizes+=" $p.mxe64 $(stat -c %s "$mingw/bin/$p.mxe64")"
done
echo "windows: deliverables in $mingw/bin:$sizes bytes; every script's verdict in $work/report.txt"
trig_summary="sin and cos agree on every seeding angle"
[ $trig_rc -eq 1 ] && trig_summary="sin or cos differ on some seeding angles (above)"
summary="$pinned_equal of $pinned pinned scripts equal ($angle_scripts of them within the atan2 freedom), $seeded_equal of $seeded seeded scripts equal; $trig_summary"
if [ $faults -ne 0 ]; then
  echo "windows: FAILED ($faults fault(s)); $summary"
  exit 1
fi
echo "windows: OK; export and import tables clean; $summary"
