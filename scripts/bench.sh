#!/usr/bin/env bash
# Builds optimised (preset release, in build-release/) and runs the step benchmarks, then
# sums them up in one table. Arguments go to the benchmark program (--benchmark_filter=...).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh cmake g++ libgtest-dev libgmock-dev libbenchmark-dev python3
cmake --preset release >/dev/null
cmake --build --preset release -j"${JOBS:-$(nproc)}" --target flock_bench
json=build-release/bench.json
build-release/bin/flock_bench --benchmark_out="$json" --benchmark_out_format=json "$@"
python3 - "$json" <<'EOF'
import json, re, sys

runs = json.load(open(sys.argv[1]))["benchmarks"]
steps = {}  # (dimension, scene, boids, method) -> ns per boid
for r in runs:
    if r.get("run_type") != "iteration" or r.get("error_occurred"):
        continue
    parts = r["name"].split("/")
    if parts[0] == "long" or parts[1] == "compare":
        continue
    boids = int(re.match(r"boids:(\d+)", parts[3]).group(1))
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
    print("  bySize is what flockStep does (the scan below 128 boids, else the grid on even")
    print("  flocks and the tree on clustered ones). All give the same flock to the bit.")
    print("scene: gathering-<scene> is the mean over the scene's first 150 steps from its seed.")
EOF
