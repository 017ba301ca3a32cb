#!/usr/bin/env bash
# Builds optimised (preset release, in build-release/) and runs the step benchmarks, then
# sums them up in two tables (the methods; the step on the host's workers), then times the
# demo's 10,000-boid jit.flock3d bang through the host against the scan's step. Arguments go to
# the step benchmark (--benchmark_filter=...).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh cmake g++ libgtest-dev libgmock-dev libbenchmark-dev python3
cmake --preset release >/dev/null
cmake --build --preset release -j"${JOBS:-$(nproc)}" --target flock_bench flock_bang_bench
json=build-release/bench.json
build-release/bin/flock_bench --benchmark_out="$json" --benchmark_out_format=json "$@"
python3 - "$json" <<'EOF'
import json, re, sys

runs = json.load(open(sys.argv[1]))["benchmarks"]
steps = {}  # (dimension, scene, boids, method) -> ns per boid
workers = {}  # (dimension, scene, boids) -> {workers: (ns per boid, speedup, serial fraction)}
for r in runs:
    if r.get("run_type") != "iteration" or r.get("error_occurred"):
        continue
    parts = r["name"].split("/")
    if parts[0] == "long" or parts[1] == "compare":
        continue
    boids = int(re.match(r"boids:(\d+)", parts[3]).group(1))
    if parts[2] == "workers":
        w = int(re.match(r"workers:(\d+)", parts[4]).group(1))
        workers.setdefault((parts[0], parts[1], boids), {})[w] = (
            r["ns_per_boid"], r.get("speedup"), r.get("serial_fraction"))
        continue
    steps[(parts[0], parts[1], boids, parts[2])] = r["ns_per_boid"]

methods = ("scan", "tree", "grid", "bySize")
if steps:
    print()
    print("bench: ns per boid per step, by scene (the state after the scene's warm-up)")
    w = max(len(k[1]) for k in steps)
    print(f"{'dimension':<9}  {'scene':<{w}}  {'boids':>7}" + "".join(f"  {m:>9}" for m in methods))
    for key in sorted({k[:3] for k in steps}):
        cells = [steps.get(key + (m,)) for m in methods]
        print(f"{key[0]:<9}  {key[1]:<{w}}  {key[2]:>7}" +
              "".join(f"  {c:>9.0f}" if c is not None else f"  {'':>9}" for c in cells))
    print("method: scan tests every boid against every other; tree and grid are the two searches;")
    print("  bySize is what flockStep does (the scan below 4 boids, or below 128 where the step")
    print("  searches one boid at a time, without AVX2; else the grid on even flocks and the tree")
    print("  on clustered ones). All give the same flock to the bit.")
    print("scene: gathering-<scene> is the mean over the scene's first 150 steps from its seed.")

if workers:
    counts = sorted({w for v in workers.values() for w in v})
    print()
    print("bench: the step on the host's workers, ns per boid per step (speedup over one worker);")
    print("  serial: the share of the one-worker step spent outside its parallel ranges")
    w = max(len(k[1]) for k in workers)
    print(f"{'dimension':<9}  {'scene':<{w}}  {'boids':>7}" +
          "".join(f"  {str(c) + ' w':>14}" for c in counts) + f"  {'serial':>7}")
    for key in sorted(workers):
        row = workers[key]
        cells = "".join(
            f"  {row[c][0]:>7.0f} ({row[c][1]:4.2f})" if c in row and row[c][1] else f"  {'':>14}"
            for c in counts)
        serial = row.get(1, (None, None, None))[2]
        print(f"{key[0]:<9}  {key[1]:<{w}}  {key[2]:>7}" + cells +
              (f"  {100 * serial:>6.1f}%" if serial is not None else ""))
EOF
echo
echo "bench: the demo's 10,000-boid jit.flock3d bang as flockhost --quiet --threads N bangs it"
build-release/bin/flock_bang_bench
