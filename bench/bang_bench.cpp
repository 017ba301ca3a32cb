// A 10,000-boid jit.flock3d with the demo's parameters, banged as `flockhost --quiet --threads N`
// bangs it (300 bangs from its seeding, in this process), against the literal scan's step of a
// flock of that size and those parameters, timed in the same run: the counters give a bang's
// milliseconds, the scan step's, and how many bangs one scan step costs.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <sstream>
#include <string>

#include "flock.hpp"
#include "flockhost/runner.hpp"
#include "scenes.hpp"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kBoids = 10000;
constexpr int kBangs = 300;

const char* const kMake =
    "obj f jit.flock3d @number 10000 @mode 1 @flyrect -1 1 -1 1 -1 1 @speed 7 @neighbors 4 "
    "@inertia 1 @edgedist 3 @repel 1 @match 0.5 @center 0.1 @attract 0 @avoid 0.6 @prefdist 0.3";

double since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The scan's step on a seeded flock of the demo's parameters, best of three, in ms.
double scanStepMs() {
  static const double ms = [] {
    using F = flock::FlockRecord<3, flock::MatrixVariant<flock::StdMaths>>;
    const flock::BoidAllocator heap{
        [](void*, void* block, size_t, size_t bytes) { return std::realloc(block, bytes); },
        [](void*, void* block, size_t) { std::free(block); }, nullptr};
    F f{};
    uint32_t state = 1;
    const auto draw = [&state] {
      state ^= state << 13;
      state ^= state >> 17;
      state ^= state << 5;
      return state;
    };
    flock::flockCreate(f, heap, draw);
    flock::flockResize(f, kBoids, heap, draw);
    flockscenes::applyScene(f, flockscenes::Scene::demo);
    double best = 1e300;
    for (int i = 0; i < 3; ++i) {
      const auto start = Clock::now();
      flock::flockStepWith(f, flock::NeighborMethod::scan);
      best = std::min(best, since(start));
    }
    flock::flockFree(f, heap);
    return best;
  }();
  return ms;
}

void BM_DemoBang(benchmark::State& state) {
  const long threads = state.range(0);
  double bangMs = 1e300;  // the best of the runs
  for (auto _ : state) {
    std::ostringstream out;
    flockhost::RunOptions options{FLOCK_PLUGIN_DIR, 1};
    options.quiet = true;
    options.workers = threads;
    flockhost::Session session(options, out);
    if (!session.line(kMake)) {
      state.SkipWithError("jit.flock3d could not be made");
      return;
    }
    const auto start = Clock::now();
    for (int b = 0; b < kBangs; ++b) session.line("f bang");
    const double ms = since(start);
    bangMs = std::min(bangMs, ms / kBangs);
    state.SetIterationTime(ms / 1000.0);
  }
  const double scanMs = scanStepMs();
  state.counters["bang_ms"] = bangMs;
  state.counters["scan_ms"] = scanMs;
  state.counters["scan_over_bang"] = scanMs / bangMs;
}
BENCHMARK(BM_DemoBang)
    ->ArgName("threads")
    ->Arg(1)
    ->Arg(2)
    ->Arg(4)
    ->Arg(8)
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
