#!/usr/bin/env bash
# The Gem examples in real Pd. Under Xvfb each draws its flock (a few hundred coloured pixels in
# two screenshots a second apart), the flock moves (the shots differ), and the console shows no
# error; with Gem hidden (-nostdpath) each prints its one line and nothing else.
# Usage: gem_test.sh PD_DIR (the externals' folder, with the examples beside them).
# Exits 77, which ctest counts as skipped, when Gem, Xvfb or ImageMagick is missing.
set -euo pipefail
pd_dir=$1
examples=(flock-gem flock-gem-2d)
least=300  # pixels: a frame of either flock colours several thousand

skip() {
  echo "skipped: $*"
  exit 77
}
command -v Xvfb >/dev/null || skip "Xvfb is not installed (Debian: xvfb)"
for tool in import convert compare; do
  command -v $tool >/dev/null || skip "ImageMagick is not installed (Debian: imagemagick)"
done
# Pd's standard folders on Linux, where the examples look for Gem themselves.
gem=""
for dir in "$HOME/Documents/Pd/externals" "$HOME/.local/lib/pd/extra" "$HOME/pd-externals" \
  /usr/local/lib/pd-externals /usr/local/lib/pd/extra /usr/lib/pd/extra; do
  [ -e "$dir/Gem/Gem-meta.pd" ] && gem=$dir/Gem
done
[ -n "$gem" ] || skip "Gem is not installed (Debian: gem)"

tmp=$(mktemp -d)
xvfb="" pd=""
cleanup() {
  [ -n "$pd" ] && kill "$pd" 2>/dev/null
  [ -n "$xvfb" ] && kill "$xvfb" 2>/dev/null
  wait 2>/dev/null
  rm -rf "$tmp"
}
trap cleanup EXIT
failed=0
fail() {
  echo "FAILED: $*"
  failed=1
}

for p in "${examples[@]}"; do
  out=$(cd "$pd_dir" && timeout 30 pd -nogui -nosound -noprefs -nrt -nostdpath -batch -path . \
    -open "$p.pd" -send "pd quit" 2>&1) || fail "$p without Gem: pd exited with $?"
  if [ "$(printf '%s\n' "$out" | grep -c .)" != 1 ] ||
    [[ "$out" != "$p: Gem is not installed - "* ]]; then
    fail "$p without Gem printed, instead of its one line:"$'\n'"$out"
  fi
done

# Xvfb picks a free display itself, so that parallel runs do not meet.
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$tmp/display" >"$tmp/xvfb.log" 2>&1 &
xvfb=$!
for _ in $(seq 100); do
  [ -s "$tmp/display" ] && break
  sleep 0.1
done
[ -s "$tmp/display" ] || { cat "$tmp/xvfb.log"; fail "Xvfb did not start"; exit 1; }
export DISPLAY=:$(head -n1 "$tmp/display")

# Pixels of the screen with a saturated colour: the flock's quads, not the grey frame.
coloured() {
  convert "$1" -colorspace HSB -channel G -separate +channel -threshold 20% \
    -format "%[fx:round(mean*w*h)]" info:
}

for p in "${examples[@]}"; do
  # Not -batch: Gem draws in real time.
  pd -nogui -nosound -noprefs -nrt -path "$pd_dir" -open "$pd_dir/$p.pd" >"$tmp/$p.log" 2>&1 &
  pd=$!
  first=0
  for _ in $(seq 60); do  # Pd and Gem take a moment to open the window
    sleep 0.25
    import -window root "$tmp/$p-1.png" 2>/dev/null || continue
    first=$(coloured "$tmp/$p-1.png")
    [ "$first" -ge $least ] && break
  done
  sleep 1
  import -window root "$tmp/$p-2.png"
  kill "$pd"
  wait "$pd" 2>/dev/null || true
  pd=""
  second=$(coloured "$tmp/$p-2.png")
  moved=$(compare -metric AE "$tmp/$p-1.png" "$tmp/$p-2.png" null: 2>&1 || true)
  echo "$p: $first and $second coloured pixels, $moved changed"
  [ "$first" -ge $least ] || fail "$p: the first screenshot shows no flock"
  [ "$second" -ge $least ] || fail "$p: the second screenshot shows no flock"
  [ "${moved%%.*}" -ge $least ] 2>/dev/null || fail "$p: the flock did not move ($moved)"
  if grep -iE "error|couldn't create|no such object" "$tmp/$p.log"; then
    fail "$p: console errors"
  fi
done
[ $failed = 0 ] && echo "gem_test: passed"
exit $failed
