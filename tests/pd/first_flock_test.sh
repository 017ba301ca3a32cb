#!/usr/bin/env bash
# pd/examples/first-flock.pd in real Pd, as shipped beside the externals: it opens without a
# console line, and for two seconds its [flockview] is fed flock matrices whose boids fly (they
# move, as a flock, and stay near the box). A stand-in flockview.pd beside a copy of the patch
# prints what the view gets, then hands it to the package's view.
# Usage: first_flock_test.sh PD_DIR (the externals' folder, with the examples beside them).
set -euo pipefail
pd_dir=$(cd "$1" && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
failed=0
fail() {
  echo "FAILED: $*"
  failed=1
}

# Logical time runs as fast as Pd can in -batch: two seconds of it are 50 bangs of [metro 40].
printf '%s\n' '#N canvas 0 0 300 200 12;' '#X obj 10 10 loadbang;' '#X obj 10 40 delay 2000;' \
  '#X msg 10 70 \; pd quit;' '#X connect 0 0 1 0;' '#X connect 1 0 2 0;' >"$tmp/quit.pd"
run() {  # FOLDER: pd in FOLDER on first-flock.pd, its console in $tmp/console
  (cd "$1" && timeout 60 pd -nogui -nosound -noprefs -nrt -batch -path "$pd_dir" \
    -open first-flock.pd "$tmp/quit.pd") >"$tmp/console" 2>&1 || fail "pd exited with $?"
}

run "$pd_dir"
if [ -s "$tmp/console" ]; then
  fail "first-flock.pd printed on the console:"$'\n'"$(head -20 "$tmp/console")"
fi

mkdir "$tmp/spy"
cp "$pd_dir/first-flock.pd" "$tmp/spy/"
cp "$pd_dir/flockview.pd" "$tmp/spy/flockview-package.pd"
printf '%s\n' '#N canvas 0 0 300 200 12;' '#X obj 10 10 inlet;' '#X obj 10 40 t a a;' \
  '#X obj 10 70 flockview-package \$1 \$2 \$3 \$4;' '#X obj 100 70 print view;' \
  '#X connect 0 0 1 0;' '#X connect 1 0 2 0;' '#X connect 1 1 3 0;' >"$tmp/spy/flockview.pd"
run "$tmp/spy"
python3 - "$tmp/console" <<'PY' || failed=1
import math, sys
lines = open(sys.argv[1]).read().splitlines()
frames, other = [], []
for line in lines:
    words = line.split()
    if words[:2] == ["view:", "matrix"]:
        frames.append([float(w) for w in words[2:]])
    else:
        other.append(line)
def fail(why):
    print("FAILED:", why)
    sys.exit(1)
if other:
    fail("the console printed: " + " | ".join(other[:5]))
if not 40 <= len(frames) <= 60:
    fail(f"{len(frames)} matrices reached the view in 2 s of [metro 40], not about 50")
for f in frames:
    if f[:2] != [120, 2] or len(f) != 242 or not all(math.isfinite(v) for v in f):
        fail("a matrix that is not 120 rows of x y: " + " ".join(map(str, f[:6])) + " ...")
def boids(f):
    return list(zip(f[2::2], f[3::2]))
first, last = boids(frames[0]), boids(frames[-1])
moved = sum(math.dist(a, b) for a, b in zip(first, last)) / len(first)
# At speed 7 a boid moves about 0.014 a step: some 0.7 in 50 steps, less its turns.
if moved < 0.2:
    fail(f"the boids moved {moved:.3f} on average in {len(frames)} steps: the flock does not fly")
far = max(max(abs(x), abs(y)) for x, y in last)
if far > 1.5:
    fail(f"a boid at {far:.2f} from the centre: the flock left its box")
def spread(bs):
    cx = sum(x for x, _ in bs) / len(bs)
    cy = sum(y for _, y in bs) / len(bs)
    return sum(math.dist((x, y), (cx, cy)) for x, y in bs) / len(bs)
# Seeded over the whole box, a flock gathers: its boids draw closer to their centre.
if spread(last) >= spread(first):
    fail(f"the boids spread from {spread(first):.3f} to {spread(last):.3f}: no flock gathered")
print(f"first-flock.pd: {len(frames)} frames, the boids moved {moved:.2f}, "
      f"spread {spread(first):.2f} -> {spread(last):.2f}")
PY
exit $failed
