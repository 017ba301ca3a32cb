// flockStep cost by neighbour search, spatial and planar, from a seeded flock after 100
// warm-up steps with default parameters. The matrix variant, whose 32-bit indices allow
// 100,000 boids; the list variant steps alike.
//
//   <dim>/<method>/<boids>   one method alone: ns_per_step, ns_per_boid
//   <dim>/compare/<boids>    the scan and the grid stepping twin flocks in the same run:
//                            scan_ns_per_boid, grid_ns_per_boid, speedup (scan / grid)
//
// The default run leaves out the cases named long/ (the scan of 100,000 boids takes many
// seconds a step); run them with --benchmark_filter=long.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "flock.hpp"

namespace {

using flock::NeighborMethod;
using Clock = std::chrono::steady_clock;

constexpr int kWarmupSteps = 100;

flock::BoidAllocator heapAllocator() {
  return {[](void*, void* block, size_t, size_t bytes) { return std::realloc(block, bytes); },
          [](void*, void* block, size_t) { std::free(block); }, nullptr};
}

// A seeded flock after the warm-up (stepped by flockStep: every method gives the same flock).
// The first flock of each size is warmed up; the others copy its state.
template <int D>
struct WarmFlock {
  using Flock = flock::FlockRecord<D, flock::MatrixVariant<flock::StdMaths>>;
  Flock f{};
  bool ok = false;

  explicit WarmFlock(int32_t boids) {
    flock::CRandom g;
    auto rng = [&g] { return flock::crandDraw(g); };
    ok = flock::flockCreate(f, heapAllocator(), rng) &&
         flock::flockResize(f, boids, heapAllocator(), rng);
    if (!ok) return;
    static std::map<int32_t, std::pair<std::vector<std::byte>, Flock>> warmed;
    const size_t bytes = sizeof f.boids[0] * static_cast<size_t>(boids);
    auto [at, fresh] = warmed.try_emplace(boids);
    if (fresh) {
      for (int i = 0; i < kWarmupSteps; ++i) flock::flockStep(f);
      at->second.first.resize(bytes);
      std::memcpy(at->second.first.data(), f.boids, bytes);
      at->second.second = f;
      at->second.second.boids = nullptr;
    } else {
      auto* own = f.boids;
      f = at->second.second;
      f.boids = own;
      std::memcpy(f.boids, at->second.first.data(), bytes);
    }
  }
  ~WarmFlock() { flock::flockFree(f, heapAllocator()); }
  WarmFlock(const WarmFlock&) = delete;
  WarmFlock& operator=(const WarmFlock&) = delete;
};

template <class F>
double timedStep(F& f, NeighborMethod method) {
  const auto start = Clock::now();
  flock::flockStepWith(f, method);
  benchmark::DoNotOptimize(f.boids);
  benchmark::ClobberMemory();
  return std::chrono::duration<double, std::nano>(Clock::now() - start).count();
}

template <int D>
void BM_Step(benchmark::State& state) {
  const auto method = static_cast<NeighborMethod>(state.range(1));
  WarmFlock<D> w(static_cast<int32_t>(state.range(0)));
  if (!w.ok) return state.SkipWithError("no boid array");
  double ns = 0.0;
  for (auto _ : state) ns += timedStep(w.f, method);
  state.counters["ns_per_step"] = benchmark::Counter(ns, benchmark::Counter::kAvgIterations);
  state.counters["ns_per_boid"] =
      benchmark::Counter(ns / static_cast<double>(w.f.number), benchmark::Counter::kAvgIterations);
}

template <int D>
void BM_Compare(benchmark::State& state) {
  const auto boids = static_cast<int32_t>(state.range(0));
  WarmFlock<D> scan(boids), grid(boids);
  if (!scan.ok || !grid.ok) return state.SkipWithError("no boid array");
  double scanNs = 0.0, gridNs = 0.0;
  for (auto _ : state) {
    const double s = timedStep(scan.f, NeighborMethod::scan);
    const double g = timedStep(grid.f, NeighborMethod::grid);
    scanNs += s;
    gridNs += g;
    state.SetIterationTime((s + g) * 1e-9);
  }
  if (std::memcmp(scan.f.boids, grid.f.boids, sizeof scan.f.boids[0] * boids) != 0) {
    return state.SkipWithError("the two methods gave different flocks");
  }
  const double perBoid = 1.0 / static_cast<double>(boids);
  state.counters["scan_ns_per_boid"] =
      benchmark::Counter(scanNs * perBoid, benchmark::Counter::kAvgIterations);
  state.counters["grid_ns_per_boid"] =
      benchmark::Counter(gridNs * perBoid, benchmark::Counter::kAvgIterations);
  state.counters["speedup"] = scanNs / gridNs;
}

constexpr int64_t kScan = static_cast<int64_t>(NeighborMethod::scan);
constexpr int64_t kGrid = static_cast<int64_t>(NeighborMethod::grid);
constexpr int64_t kBySize = static_cast<int64_t>(NeighborMethod::bySize);

// Around the crossover the three methods; above it the scan up to 10,000, the grid to 100,000.
template <int D>
void registerStep(const char* dim) {
  const std::pair<const char*, int64_t> methods[] = {
      {"scan", kScan}, {"grid", kGrid}, {"bySize", kBySize}};
  for (const auto& [name, method] : methods) {
    auto* b = benchmark::RegisterBenchmark((std::string(dim) + "/" + name).c_str(), BM_Step<D>);
    for (int64_t n : {16, 32, 48, 64, 96, 128, 192, 256, 1000}) b->Args({n, method});
    if (method != kScan) b->Args({10000, method})->Args({100000, method});
    b->ArgNames({"boids", ""})->MinTime(0.25)->Unit(benchmark::kMicrosecond);
  }
  benchmark::RegisterBenchmark((std::string(dim) + "/compare").c_str(), BM_Compare<D>)
      ->Arg(1000)
      ->Arg(10000)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark((std::string("long/") + dim + "/compare").c_str(), BM_Compare<D>)
      ->Arg(100000)
      ->Iterations(1)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond);
}

}  // namespace

int main(int argc, char** argv) {
  registerStep<3>("spatial");
  registerStep<2>("planar");
  std::vector<char*> args(argv, argv + argc);
  bool filtered = false;
  for (int i = 1; i < argc; ++i) filtered |= std::strncmp(argv[i], "--benchmark_filter", 18) == 0;
  static char skipLong[] = "--benchmark_filter=-^long/";
  if (!filtered) args.push_back(skipLong);
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
