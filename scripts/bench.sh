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
steps = {}     # (dimension, boids, method) -> ns per step, ns per boid
compared = {}  # (dimension, boids) -> grid time / scan time, from twin flocks in one run
for r in runs:
    if r.get("run_type") != "iteration" or r.get("error_occurred"):
        continue
    parts = r["name"].split("/")
    if parts[0] == "long":
        parts = parts[1:]
    if parts[1] == "compare":
        compared[(parts[0], int(parts[2]))] = 1.0 / r["speedup"]
    else:
        boids = int(re.match(r"boids:(\d+)", parts[2]).group(1))
        steps[(parts[0], boids, parts[1])] = (r["ns_per_step"], r["ns_per_boid"])

if steps:
    names = {"scan": "scan", "grid": "grid", "bySize": "flockStep"}
    print()
    print("bench: the time of one flock step, default parameters, after 100 warm-up steps")
    print(f"{'boids':>7}  {'dimension':<9}  {'method':<9}  {'µs/step':>10}  {'ns/boid':>8}  {'grid/scan':>9}")
    for dim in ("spatial", "planar"):
        for boids in sorted({k[1] for k in steps if k[0] == dim}):
            scan = steps.get((dim, boids, "scan"))
            for method in ("scan", "grid", "bySize"):
                if (dim, boids, method) not in steps:
                    continue
                ns, per = steps[(dim, boids, method)]
                ratio = ""
                if method == "grid" and scan:
                    ratio = f"{ns / scan[0]:.2f}"
                elif method == "grid" and (dim, boids) in compared:
                    ratio = f"{compared[(dim, boids)]:.4f}*"
                print(f"{boids:>7}  {dim:<9}  {names[method]:<9}  {ns / 1000:>10.1f}  {per:>8.0f}  {ratio:>9}")
    print("method: scan tests every boid against every other; grid searches the neighbour cells")
    print("  around each boid; flockStep is what the objects run: the scan below 128 boids, the")
    print("  grid from 128. Both give the same flock to the bit.")
    print("grid/scan: the grid's time over the scan's for the same flock (below 1 the grid is")
    print("  faster); * from the compare runs, which step twin flocks with both in one run,")
    print("  as the scan alone is not run above 1000 boids.")
EOF
