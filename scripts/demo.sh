#!/usr/bin/env bash
# The main job: builds flockhost and the two plug-ins it needs (Release, in build-demo/) and
# records the spatial demo patch, jit.flock3d -> kelp.jit.flockrender -> record, 200 boids
# for 300 frames, into an animated GIF. The frame counter shows on standard error.
# Usage: scripts/demo.sh [OUT]
#   OUT: where the clip goes (default flock.gif in the repository root); a name ending in
#   .png keeps the last frame only.
set -euo pipefail
caller=$PWD
cd "$(dirname "$0")/.."
root=$PWD
out=${1:-$root/flock.gif}
case "$out" in /*) ;; *) out=$caller/$out ;; esac
# The path becomes a token of a script line: no white space, no comment sign.
case "$out" in *[[:space:]#]*)
  echo "demo: OUT may not contain white space or '#': \"$out\"" >&2
  exit 2 ;;
esac
scripts/deps.sh cmake g++ pkgconf libcairo2-dev libgif-dev
cmake -S . -B build-demo -DCMAKE_BUILD_TYPE=Release -DFLOCK_DRAWING=ON -DFLOCK_BUILD_TESTS=OFF \
  -DFLOCK_BUILD_BENCH=OFF >/dev/null
cmake --build build-demo -j"$(nproc)" --target flockhost jit_flock3d flockrender >/dev/null
start=$(date +%s%N)
sed "s#^obj rec record flock.gif #obj rec record $out #" examples/demo-jit3d.txt |
  build-demo/bin/flockhost --quiet -
tenths=$((($(date +%s%N) - start) / 100000000))
[ -s "$out" ] || { echo "demo: $out was not written" >&2; exit 1; }
echo "demo: wrote $out in $((tenths / 10)).$((tenths % 10)) s"
