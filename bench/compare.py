#!/usr/bin/env python3
"""Two builds of flock_bench, old and new, compared row by row on a shared machine.

Each benchmark both programs list runs old, new, old, new... (--pairs pairs) pinned to one
core, several benchmarks at once on different cores, so that both sides of a row see the same
load. A row's figure is its per-boid counter (ns_per_boid; the scan's and the tree's of a
compare row apart), else its real time, and the table gives each side's median.

  bench/compare.py OLD NEW [--filter REGEX] [--pairs 3] [--cores 7-14] [--json out.json]

Give the same program twice (an A/A run) to see how far the machine's noise alone moves rows.
"""
import argparse
import concurrent.futures
import json
import queue
import re
import statistics
import subprocess
import sys


def names(program):
    out = subprocess.run([program, "--benchmark_list_tests"],
                         check=True, capture_output=True, text=True).stdout
    return [line for line in out.splitlines() if line]


def cores(spec):
    result = []
    for part in spec.split(","):
        lo, _, hi = part.partition("-")
        result.extend(range(int(lo), int(hi or lo) + 1))
    return result


def escaped(name):
    """The name as a regex that matches it alone (re.escape also escapes -, which std::regex refuses)."""
    return re.sub(r"([.^$|()\[\]{}*+?\\])", r"\\\1", name)


def figures(program, name, core):
    """The row's figures from one run: {metric: value}."""
    done = subprocess.run(
        ["taskset", "-c", str(core), program, "--benchmark_filter=^" + escaped(name) + "$",
         "--benchmark_format=json"],
        check=True, capture_output=True, text=True)
    try:
        report = json.loads(done.stdout)
    except json.JSONDecodeError:
        raise RuntimeError(f"{program} {name}: no report\n{done.stdout}\n{done.stderr}") from None
    runs = [b for b in report["benchmarks"] if b.get("run_type", "iteration") == "iteration"]
    if len(runs) != 1 or "error_message" in runs[0]:
        raise RuntimeError(f"{program} {name}: {runs}")
    run = runs[0]
    per_boid = {k: v for k, v in run.items() if k.endswith("ns_per_boid")}
    if "ns_per_boid" in per_boid:
        return {"": per_boid["ns_per_boid"]}
    if per_boid:
        return {" [" + k.removesuffix("_ns_per_boid") + "]": v for k, v in per_boid.items()}
    return {" [" + run["time_unit"] + "]": run["real_time"]}


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawTextHelpFormatter)
    ap.add_argument("old")
    ap.add_argument("new")
    ap.add_argument("--filter", default="", help="a Python regex the row's name must contain")
    ap.add_argument("--pairs", type=int, default=3)
    ap.add_argument("--cores", default="7-14")
    ap.add_argument("--json", help="every figure, for a later look")
    args = ap.parse_args()

    new_names = set(names(args.new))
    rows = [n for n in names(args.old) if n in new_names and re.search(args.filter, n)]
    free = queue.Queue()
    for c in cores(args.cores):
        free.put(c)

    def measure(name):
        core = free.get()
        try:
            sides = {"old": {}, "new": {}}
            for _ in range(args.pairs):
                for side, program in (("old", args.old), ("new", args.new)):
                    for metric, value in figures(program, name, core).items():
                        sides[side].setdefault(metric, []).append(value)
            return name, sides
        finally:
            free.put(core)

    results = {}
    with concurrent.futures.ThreadPoolExecutor(free.qsize()) as pool:
        for done, (name, sides) in enumerate(pool.map(measure, rows), 1):
            results[name] = sides
            print(f"[{done}/{len(rows)}] {name}", file=sys.stderr, flush=True)

    if args.json:
        with open(args.json, "w") as out:
            json.dump(results, out, indent=1)
    print(f"| row | old | new | change |\n| --- | ---: | ---: | ---: |")
    for name in rows:
        sides = results[name]
        for metric in sides["old"]:
            old = statistics.median(sides["old"][metric])
            new = statistics.median(sides["new"][metric])
            print(f"| {name}{metric} | {old:.4g} | {new:.4g} | {100 * (new / old - 1):+.1f} % |")


if __name__ == "__main__":
    main()
