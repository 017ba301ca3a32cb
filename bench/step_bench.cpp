// flockStep cost, spatial and planar, from a seeded flock after 50 warm-up steps.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>

#include "flock.hpp"

namespace {

flock::BoidAllocator heapAllocator() {
  return {[](void*, void* block, size_t, size_t bytes) { return std::realloc(block, bytes); },
          [](void*, void* block, size_t) { std::free(block); }, nullptr};
}

template <int D>
void BM_FlockStep(benchmark::State& state) {
  flock::FlockRecord<D, flock::ListVariant> f{};
  flock::CRandom g;
  auto rng = [&g] { return flock::crandDraw(g); };
  const auto alloc = heapAllocator();
  if (!flock::flockCreate(f, static_cast<int32_t>(state.range(0)), 0, alloc, rng)) {
    state.SkipWithError("no boid array");
    return;
  }
  for (int i = 0; i < 50; ++i) flock::flockStep(f);
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    flock::flockStep(f);
    benchmark::DoNotOptimize(f.boids);
    benchmark::ClobberMemory();
  }
  const double ns =
      std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
  state.counters["ns_per_step"] = benchmark::Counter(ns, benchmark::Counter::kAvgIterations);
  state.counters["ns_per_boid"] =
      benchmark::Counter(ns / static_cast<double>(f.number), benchmark::Counter::kAvgIterations);
  flock::flockFree(f, alloc);
}

BENCHMARK(BM_FlockStep<3>)
    ->Name("spatial")
    ->Arg(100)
    ->Arg(1000)
    ->Arg(4000)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FlockStep<2>)
    ->Name("planar")
    ->Arg(100)
    ->Arg(1000)
    ->Arg(4000)
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
