#!/usr/bin/env bash
# The main job: builds flockhost and every plug-in (preset demo: optimised, in build-demo/)
# and records one of the demo patches (examples/demo-*.txt) into an animated GIF; by default
# the spatial matrix flock, jit.flock3d -> kelp.jit.flockrender -> record, 200 boids for 300
# frames at 480 x 360, into flock.gif. The frame counter shows on standard error.
# For tests, FLOCK_DEMO_BUILD=DIR runs DIR/bin/flockhost as it is, building nothing.
set -euo pipefail

usage() {
  cat <<'EOF'
usage: scripts/demo.sh [--object jit.flock3d|jit.flock2d|flock3d|flock2d] [--boids N]
                       [--frames N] [--size WxH] [OUT]
  Each value may also follow after "=": --boids=500, --size=640x480.
  --object OBJ  the flock to draw (default jit.flock3d): a matrix object as quads through
                kelp.jit.flockrender and record, a list object as dots with trails through
                plot; the patch is examples/demo-OBJ.txt without "flock" and the dot
                (demo-jit3d.txt, demo-jit2d.txt, demo-list3d.txt, demo-list2d.txt)
  --boids N     boids in the flock, 1 to 32767 (default the patch's: 200 for jit.flock3d,
                150 for flock3d, 120 for the planar ones)
  --frames N    frames to record, 1 to 10000 (default 300)
  --size WxH    the picture in pixels, each side 16 to 4096 (default the patch's: 480x360,
                360x360 for the planar ones)
  OUT           where the clip goes (default flock.gif in the repository root); a name
                ending in .png keeps the last frame only
EOF
}

fail() {
  echo "demo: $*" >&2
  echo "demo: scripts/demo.sh --help lists the options" >&2
  exit 2
}

# in_range VALUE LOW HIGH: a whole number, written in decimal digits, from LOW to HIGH.
in_range() {
  [[ $1 =~ ^[0-9]{1,6}$ ]] && [ "$((10#$1))" -ge "$2" ] && [ "$((10#$1))" -le "$3" ]
}

caller=$PWD
cd "$(dirname "$0")/.."
root=$PWD
object=jit.flock3d boids="" frames="" width="" height="" out=""
while [ $# -gt 0 ]; do
  # --NAME=VALUE is read as --NAME VALUE.
  case "$1" in
    --object=* | --boids=* | --frames=* | --size=*) set -- "${1%%=*}" "${1#*=}" "${@:2}" ;;
  esac
  case "$1" in
    -h | --help) usage; exit 0 ;;
    --object | --boids | --frames | --size)
      [ $# -ge 2 ] || fail "$1 needs a value"
      value=$2
      case "$1" in
        --object)
          case "$value" in
            jit.flock3d | jit.flock2d | flock3d | flock2d) object=$value ;;
            *) fail "--object is jit.flock3d, jit.flock2d, flock3d or flock2d, not \"$value\"" ;;
          esac ;;
        --boids)
          in_range "$value" 1 32767 || fail "--boids needs a whole number from 1 to 32767, not \"$value\""
          boids=$((10#$value)) ;;
        --frames)
          in_range "$value" 1 10000 || fail "--frames needs a whole number from 1 to 10000, not \"$value\""
          frames=$((10#$value)) ;;
        --size)
          w=${value%%x*} h=${value#*x}
          if [[ $value == *x* ]] && in_range "$w" 16 4096 && in_range "$h" 16 4096; then
            width=$((10#$w)) height=$((10#$h))
          else
            fail "--size needs WIDTHxHEIGHT, each side 16 to 4096 pixels, not \"$value\""
          fi ;;
      esac
      shift 2 ;;
    -*) fail "unknown option \"$1\"" ;;
    *)
      [ -z "$out" ] || fail "only one OUT"
      out=$1
      shift ;;
  esac
done

out=${out:-$root/flock.gif}
case "$out" in /*) ;; *) out=$caller/$out ;; esac
# The path becomes a token of a script line: no white space, no comment sign.
case "$out" in *[[:space:]#]*) fail "OUT may not contain white space or '#': \"$out\"" ;; esac
case "$out" in *.[gG][iI][fF] | *.[pP][nN][gG]) ;; *) fail "OUT must end in .gif or .png: \"$out\"" ;; esac
case "$object" in
  jit.flock3d) patch=examples/demo-jit3d.txt ;;
  jit.flock2d) patch=examples/demo-jit2d.txt ;;
  flock3d) patch=examples/demo-list3d.txt ;;
  flock2d) patch=examples/demo-list2d.txt ;;
esac

if [ -n "${FLOCK_DEMO_BUILD:-}" ]; then
  flockhost=$FLOCK_DEMO_BUILD/bin/flockhost
else
  scripts/deps.sh cmake g++ pkgconf libcairo2-dev libgif-dev
  cmake --preset demo >/dev/null
  cmake --build --preset demo -j"${JOBS:-$(nproc)}" >/dev/null
  flockhost=build-demo/bin/flockhost
fi

# The patch with the options in place: the flock's count on its obj line, the file and size
# on the drawing's, the frames on the repeat line. Each of the three must be found.
script=$(awk -v boids="$boids" -v frames="$frames" -v out="$out" -v width="$width" \
  -v height="$height" '
  /^obj f / {
    if (boids != "") {
      if ($3 ~ /^jit\./) sub(/@number [0-9]+/, "@number " boids); else $4 = boids
    }
    found++
  }
  /^obj (rec record|p plot) / {
    $4 = out
    if (width != "") { $5 = width; $6 = height }
    found++
  }
  /^repeat [0-9]+ f bang$/ {
    if (frames != "") $2 = frames
    found++
  }
  { print }
  END { if (found != 3) exit 1 }' "$patch") || { echo "demo: $patch has not the lines it should" >&2; exit 1; }

stamp=$(mktemp)
trap 'rm -f "$stamp"' EXIT
start=$(date +%s%N)
# Strict: a demo patch that prints an error is a broken demo, even when a clip came out.
if ! printf '%s\n' "$script" | "$flockhost" --quiet --strict -; then
  echo "demo: flockhost failed (above), so $out was not written" >&2
  exit 1
fi
tenths=$((($(date +%s%N) - start) / 100000000))
# The file must be this run's, not one an earlier run left.
[ -s "$out" ] && [ "$out" -nt "$stamp" ] || { echo "demo: $out was not written" >&2; exit 1; }
echo "demo: wrote $out in $((tenths / 10)).$((tenths % 10)) s"
