// flockStep cost by neighbour search, spatial and planar, on the scenes of scenes.hpp: a
// seeded flock after the scene's warm-up steps. The matrix variant, whose 32-bit indices allow
// 100,000 boids; the list variant steps alike.
//
//   <dim>/<scene>/<method>/boids:N  one method alone (scan, tree, grid, treeScalar and
//                                   gridScalar with scalar distances, bySize: what flockStep
//                                   does): ns_per_step, ns_per_boid, distances_per_boid (the
//                                   grid's for the grid, else the tree's, on the last step's
//                                   snapshot), flockStep_takes (0 scan, 1 tree, 2 grid)
//   <dim>/<scene>/treeBuild/boids:N  the tree's gathering, build and snapshot alone
//   <dim>/gathering-<scene>/<method>/boids:N  the first 150 steps of a flying scene from its
//                                   seed, while it gathers (tree, grid, bySize)
//   <dim>/crossover/<method>/boids:N  the uniform scene from 4 to 2,000 boids
//   long/<dim>/demoRun/<method>/boids:N  a seeded flock under the demo's parameters stepped
//                                   kRunSteps times from its seeding, as a patch runs it: the
//                                   average ns_per_boid over the run, which a choice of method
//                                   that fits one state only would miss
//   <dim>/compare/<boids>           the scan and the tree stepping twin flocks in the same run:
//                                   scan_ns_per_boid, tree_ns_per_boid, speedup (scan / tree)
//   <dim>/<scene>/workers/boids:N/workers:W  flockStep in parts on a pool of W workers (the
//                                   tests' stand-in for a host's, sleeping between runs), all of
//                                   them however few boids each gets (boidsPerWorker 0), against
//                                   a twin flock on one worker in the same run: ns_per_boid,
//                                   one_worker_ns_per_boid, speedup, and serial_fraction, the
//                                   share of the one-worker step spent outside its parts (the
//                                   run function's calls, timed), which bounds the speedup of any
//                                   machine; at one worker also default_ns_per_boid, the step
//                                   given no workers
//
// Warm-up states are cached, per scene, dimension and size, in bench-states/ beside the
// program, so that only the first run pays for them. The default run leaves out the cases
// named long/ (the scan of 100,000 boids takes many seconds a step); run them with
// --benchmark_filter=long.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "flock.hpp"
#include "scenes.hpp"
#include "worker_pool.hpp"

namespace {

using flock::NeighborMethod;
using flockscenes::Scene;
using flockscenes::SceneInfo;
using Clock = std::chrono::steady_clock;

std::filesystem::path gCacheDir;

flock::BoidAllocator heapAllocator() {
  return {[](void*, void* block, size_t, size_t bytes) { return std::realloc(block, bytes); },
          [](void*, void* block, size_t) { std::free(block); }, nullptr};
}

// The flock record with no array, as the cache holds it.
template <class F>
F withoutArray(const F& f) {
  F copy = f;
  copy.boids = nullptr;
  return copy;
}

// A seeded flock with the scene's parameters after its warm-up (stepped by flockStep: every
// method gives the same flock), from the cache when it holds one made with these parameters.
template <int D>
struct WarmFlock {
  using Flock = flock::FlockRecord<D, flock::MatrixVariant<flock::StdMaths>>;
  Flock f{};
  bool ok = false;

  WarmFlock(const SceneInfo& scene, int32_t boids) {
    flock::CRandom g;
    auto rng = [&g] { return flock::crandDraw(g); };
    ok = flock::flockCreate(f, heapAllocator(), rng) &&
         flock::flockResize(f, boids, heapAllocator(), rng);
    if (!ok) return;
    flockscenes::applyScene(f, scene.scene);
    const size_t bytes = sizeof f.boids[0] * static_cast<size_t>(boids);
    const auto path =
        gCacheDir / (std::string(D == 3 ? "spatial" : "planar") + "-" + scene.name + "-" +
                     std::to_string(boids) + "-" + std::to_string(scene.steps) + ".state");
    if (load(path, bytes)) return;
    for (int i = 0; i < scene.steps; ++i) flock::flockStep(f);
    save(path, bytes);
  }
  ~WarmFlock() { flock::flockFree(f, heapAllocator()); }
  WarmFlock(const WarmFlock&) = delete;
  WarmFlock& operator=(const WarmFlock&) = delete;

  // The cached record must match the fresh one but for the centre, which the steps move.
  bool load(const std::filesystem::path& path, size_t bytes) {
    FILE* in = std::fopen(path.c_str(), "rb");
    if (in == nullptr) return false;
    Flock cached{};
    Flock fresh = withoutArray(f);
    bool good = std::fread(&cached, sizeof cached, 1, in) == 1;
    for (int a = 0; a < D; ++a) fresh.centerPt[a] = cached.centerPt[a];
    good = good && std::memcmp(&cached, &fresh, sizeof cached) == 0 &&
           std::fread(f.boids, bytes, 1, in) == 1;
    std::fclose(in);
    if (good) {
      for (int a = 0; a < D; ++a) f.centerPt[a] = cached.centerPt[a];
    }
    return good;
  }
  void save(const std::filesystem::path& path, size_t bytes) const {
    std::error_code ignored;
    std::filesystem::create_directories(path.parent_path(), ignored);
    FILE* out = std::fopen(path.c_str(), "wb");
    if (out == nullptr) return;
    const Flock record = withoutArray(f);
    std::fwrite(&record, sizeof record, 1, out);
    std::fwrite(f.boids, bytes, 1, out);
    std::fclose(out);
  }
};

// The methods timed, by their place here: the four of NeighborMethod (bySize is what
// flockStep does), and the tree and the grid with scalar distances.
struct TimedMethod {
  const char* name;
  NeighborMethod method;
  flock::Simd simd;
};
constexpr TimedMethod kMethods[] = {
    {"scan", NeighborMethod::scan, flock::Simd::best},
    {"tree", NeighborMethod::tree, flock::Simd::best},
    {"treeScalar", NeighborMethod::tree, flock::Simd::scalar},
    {"grid", NeighborMethod::grid, flock::Simd::best},
    {"gridScalar", NeighborMethod::grid, flock::Simd::scalar},
    {"bySize", NeighborMethod::bySize, flock::Simd::best},
};
constexpr int64_t kScan = 0, kTree = 1;

// A counter of ns per boid per iteration from the ns of all iterations.
benchmark::Counter perBoid(double ns, int32_t boids) {
  return benchmark::Counter(ns / static_cast<double>(boids), benchmark::Counter::kAvgIterations);
}

// The time of one step, made by step(f).
template <class F, class Step>
double timedBy(F& f, const Step& step) {
  const auto start = Clock::now();
  step(f);
  benchmark::DoNotOptimize(f.boids);
  benchmark::ClobberMemory();
  return std::chrono::duration<double, std::nano>(Clock::now() - start).count();
}

template <class F>
double timedStep(F& f, int64_t method) {
  return timedBy(f, [method](F& g) {
    flock::flockStepWith(g, kMethods[method].method, kMethods[method].simd);
  });
}

// The distances the searches of `method` (the tree or the grid) compute, per boid, on the
// snapshot the flock holds now.
template <class F>
double distancesPerBoid(F& f, NeighborMethod method) {
  const auto s = flock::prepareNeighborSearch(f, method);
  if (!flock::detail::ordered(s)) return 0.0;
  double total = 0.0;
  for (uint32_t k = 0; k < s.finite; ++k) {
    auto q = flock::detail::boidSearch(f, s, k);
    flock::detail::runSearch(q);
    total += q.distances;
  }
  return total / f.number;
}

template <int D>
void BM_Step(benchmark::State& state, SceneInfo scene) {
  const int64_t method = state.range(1);
  WarmFlock<D> w(scene, static_cast<int32_t>(state.range(0)));
  if (!w.ok) return state.SkipWithError("no boid array");
  double ns = 0.0;
  for (auto _ : state) ns += timedStep(w.f, method);
  const bool grid = kMethods[method].method == NeighborMethod::grid;
  const double distances =
      distancesPerBoid(w.f, grid ? NeighborMethod::grid : NeighborMethod::tree);
  // What flockStep takes on this snapshot: 0 the scan, 1 the tree, 2 the grid.
  const auto chosen = flock::prepareNeighborSearch(w.f, NeighborMethod::bySize);
  state.counters["flockStep_takes"] = chosen.grid ? 2 : chosen.tree ? 1 : 0;
  state.counters["crowding_per_boid"] = chosen.crowding / w.f.number;
  state.counters["ns_per_step"] = benchmark::Counter(ns, benchmark::Counter::kAvgIterations);
  state.counters["ns_per_boid"] =
      benchmark::Counter(ns / static_cast<double>(w.f.number), benchmark::Counter::kAvgIterations);
  state.counters["distances_per_boid"] = distances;
}

// The tree's preparation alone (gathering, the build and the snapshot in leaf order) on the
// scene's warm state: ns_per_boid.
template <int D>
void BM_Build(benchmark::State& state, SceneInfo scene) {
  WarmFlock<D> w(scene, static_cast<int32_t>(state.range(0)));
  if (!w.ok) return state.SkipWithError("no boid array");
  double ns = 0.0;
  for (auto _ : state) {
    const auto start = Clock::now();
    auto s = flock::prepareNeighborSearch(w.f, NeighborMethod::tree);
    benchmark::DoNotOptimize(s);
    benchmark::ClobberMemory();
    ns += std::chrono::duration<double, std::nano>(Clock::now() - start).count();
  }
  state.counters["ns_per_boid"] =
      benchmark::Counter(ns / static_cast<double>(w.f.number), benchmark::Counter::kAvgIterations);
}

SceneInfo sceneInfo(Scene scene) {
  for (const SceneInfo& info : flockscenes::kScenes) {
    if (info.scene == scene) return info;
  }
  return flockscenes::kScenes[0];
}

// A flying scene stepped `steps` times from its seed: while it gathers from even to clustered,
// flockStep's choice passes from the grid to the tree; each method's mean over the run.
constexpr int kGatherSteps = 150;
constexpr int kRunSteps = 600;

template <int D>
void BM_FromSeed(benchmark::State& state, SceneInfo scene, int steps) {
  const int64_t method = state.range(1);
  const auto boids = static_cast<int32_t>(state.range(0));
  scene.steps = 0;
  double ns = 0.0;
  for (auto _ : state) {
    WarmFlock<D> w(scene, boids);
    if (!w.ok) return state.SkipWithError("no boid array");
    for (int s = 0; s < steps; ++s) ns += timedStep(w.f, method);
  }
  state.counters["ns_per_boid"] = benchmark::Counter(ns / (static_cast<double>(boids) * steps),
                                                     benchmark::Counter::kAvgIterations);
}

template <int D>
void BM_Compare(benchmark::State& state) {
  const auto boids = static_cast<int32_t>(state.range(0));
  WarmFlock<D> scan(flockscenes::kScenes[0], boids), tree(flockscenes::kScenes[0], boids);
  if (!scan.ok || !tree.ok) return state.SkipWithError("no boid array");
  double scanNs = 0.0, treeNs = 0.0;
  for (auto _ : state) {
    const double s = timedStep(scan.f, kScan);
    const double g = timedStep(tree.f, kTree);
    scanNs += s;
    treeNs += g;
    state.SetIterationTime((s + g) * 1e-9);
  }
  if (std::memcmp(scan.f.boids, tree.f.boids, sizeof scan.f.boids[0] * boids) != 0) {
    return state.SkipWithError("the two methods gave different flocks");
  }
  state.counters["scan_ns_per_boid"] = perBoid(scanNs, boids);
  state.counters["tree_ns_per_boid"] = perBoid(treeNs, boids);
  state.counters["speedup"] = scanNs / treeNs;
}

// A pool of workers whose run function adds up the time spent in it: all of a step's parts.
struct TimedPool {
  flocktest::WorkerPool pool;
  double insideNs = 0.0;

  explicit TimedPool(int workers) : pool(workers) {}
  static void run(void* host, uint32_t count, flock::RangeTask task, void* ctx) {
    auto* self = static_cast<TimedPool*>(host);
    const auto start = Clock::now();
    self->pool.run(count, task, ctx);
    self->insideNs += std::chrono::duration<double, std::nano>(Clock::now() - start).count();
  }
  flock::RangeRunner runner() { return {&TimedPool::run, this, pool.workers(), 0}; }
};

// One pool per worker count, made once and asleep between the cases that use it.
TimedPool& timedPool(int workers) {
  static std::map<int, std::unique_ptr<TimedPool>> pools;
  auto& pool = pools[workers];
  if (!pool) pool = std::make_unique<TimedPool>(workers);
  return *pool;
}

template <class F>
double timedStepOn(F& f, const flock::RangeRunner& runner) {
  return timedBy(f, [&runner](F& g) { flock::flockStep(g, runner); });
}

template <int D>
void BM_Workers(benchmark::State& state, SceneInfo scene) {
  const auto boids = static_cast<int32_t>(state.range(0));
  const auto workers = static_cast<int>(state.range(1));
  WarmFlock<D> one(scene, boids), many(scene, boids), plain(scene, boids);
  if (!one.ok || !many.ok || !plain.ok ||
      !flock::flockSetWorkers(many.f, workers, heapAllocator())) {
    return state.SkipWithError("no boid array");
  }
  static TimedPool alone(1);  // the one-worker twin's own, so that its time is its own
  TimedPool& pool = timedPool(workers);
  alone.insideNs = 0.0;
  double oneNs = 0.0, manyNs = 0.0, plainNs = 0.0;
  for (auto _ : state) {
    oneNs += timedStepOn(one.f, alone.runner());
    const double ns = timedStepOn(many.f, pool.runner());
    manyNs += ns;
    state.SetIterationTime(ns * 1e-9);
    if (workers == 1) plainNs += timedStepOn(plain.f, flock::RangeRunner{});
  }
  const size_t bytes = sizeof one.f.boids[0] * static_cast<size_t>(boids);
  if (std::memcmp(one.f.boids, many.f.boids, bytes) != 0 ||
      std::memcmp(one.f.centerPt, many.f.centerPt, sizeof one.f.centerPt) != 0) {
    return state.SkipWithError("the flocks on one and on several workers differ");
  }
  state.counters["ns_per_boid"] = perBoid(manyNs, boids);
  state.counters["one_worker_ns_per_boid"] = perBoid(oneNs, boids);
  state.counters["speedup"] = oneNs / manyNs;
  state.counters["serial_fraction"] = 1.0 - alone.insideNs / oneNs;
  if (workers == 1) state.counters["default_ns_per_boid"] = perBoid(plainNs, boids);
}

// Every scene at 10,000 and 100,000 boids (the scan at 10,000 only); around the crossover the
// uniform scene by the scan, the tree and flockStep.
template <int D>
void registerStep(const char* dim) {
  for (const SceneInfo& scene : flockscenes::kScenes) {
    for (int64_t method = 0; method < std::ssize(kMethods); ++method) {
      auto* b = benchmark::RegisterBenchmark(
          (std::string(dim) + "/" + scene.name + "/" + kMethods[method].name).c_str(), BM_Step<D>,
          scene);
      b->Args({10000, method});
      if (method != kScan) b->Args({100000, method});
      b->ArgNames({"boids", ""})->MinTime(0.25)->Unit(benchmark::kMicrosecond);
    }
    benchmark::RegisterBenchmark((std::string(dim) + "/" + scene.name + "/treeBuild").c_str(),
                                 BM_Build<D>, scene)
        ->Arg(10000)
        ->Arg(100000)
        ->ArgNames({"boids"})
        ->MinTime(0.25)
        ->Unit(benchmark::kMicrosecond);
  }
  for (const SceneInfo& scene : flockscenes::kScenes) {
    // The forming scene is the demo's own first steps.
    if (scene.scene == flockscenes::Scene::uniform || scene.scene == flockscenes::Scene::forming) {
      continue;
    }
    for (int64_t method = kTree; method < std::ssize(kMethods); ++method) {
      if (kMethods[method].simd == flock::Simd::scalar) continue;
      benchmark::RegisterBenchmark(
          (std::string(dim) + "/gathering-" + scene.name + "/" + kMethods[method].name).c_str(),
          BM_FromSeed<D>, scene, kGatherSteps)
          ->Args({10000, method})
          ->ArgNames({"boids", ""})
          ->Iterations(1)
          ->Unit(benchmark::kMillisecond);
    }
  }
  for (int64_t method = 0; method < std::ssize(kMethods); ++method) {
    if (kMethods[method].simd == flock::Simd::scalar) continue;
    auto* b = benchmark::RegisterBenchmark(
        (std::string(dim) + "/crossover/" + kMethods[method].name).c_str(), BM_Step<D>,
        flockscenes::kScenes[0]);
    for (int64_t n : {4, 8, 16, 32, 48, 64, 96, 128, 192, 256, 512, 1000, 2000})
      b->Args({n, method});
    b->ArgNames({"boids", ""})->MinTime(0.25)->Unit(benchmark::kMicrosecond);
  }
  for (const int64_t method : {int64_t{1}, int64_t{3}, int64_t{5}}) {  // tree, grid, bySize
    benchmark::RegisterBenchmark(
        (std::string("long/") + dim + "/demoRun/" + kMethods[method].name).c_str(), BM_FromSeed<D>,
        sceneInfo(Scene::demo), kRunSteps)
        ->Args({10000, method})
        ->ArgNames({"boids", ""})
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond);
  }
  // Every scene at 10,000 and 100,000 boids; the uniform and demo scenes also at counts that
  // give a worker fewer boids than it is given by default (kBoidsPerWorker).
  for (const SceneInfo& scene : flockscenes::kScenes) {
    auto* b = benchmark::RegisterBenchmark(
        (std::string(dim) + "/" + scene.name + "/workers").c_str(), BM_Workers<D>, scene);
    const bool small = scene.scene == Scene::uniform || scene.scene == Scene::demo;
    for (int64_t boids : {2000, 4000, 10000, 100000}) {
      if (boids < 10000 && !small) continue;
      for (int64_t workers : {1, 2, 4, 8}) b->Args({boids, workers});
    }
    b->ArgNames({"boids", "workers"})
        ->UseManualTime()
        ->MinTime(0.25)
        ->Unit(benchmark::kMicrosecond);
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
  gCacheDir = std::filesystem::absolute(argv[0]).parent_path() / "bench-states";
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
