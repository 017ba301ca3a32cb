// The step in parts on a host's workers: the same flock to the bit as the step of one thread
// for any number of workers and any order the host runs the parts in, through resizes, inits
// and resets; the block's room for the parts; and nothing allocated in a step. The equivalence
// scenes run in parts in tree_test.cpp.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "allocation_count.hpp"
#include "engine_support.hpp"
#include "scenes.hpp"

namespace flocktest {
namespace {

using flock::NeighborMethod;

template <class F>
::testing::AssertionResult sameBoids(const F& want, const F& got) {
  if (want.number != got.number) {
    return ::testing::AssertionFailure() << want.number << " boids vs " << got.number;
  }
  if (std::memcmp(want.centerPt, got.centerPt, sizeof want.centerPt) != 0) {
    return ::testing::AssertionFailure() << "the centres differ";
  }
  for (int32_t i = 0; i < want.number; ++i) {
    if (std::memcmp(&want.boids[i], &got.boids[i], sizeof want.boids[i]) != 0) {
      return ::testing::AssertionFailure() << "boid " << i << " differs";
    }
  }
  return ::testing::AssertionSuccess();
}

// Twin flocks from one seed: `one` steps on the caller's thread alone, `parts` in parts.
template <class Fl>
struct Twins {
  Owned<Fl> one;
  Owned<Fl> parts;
  Twins(int32_t number, int workers, uint32_t seed = 5) : one(number, seed), parts(number, seed) {
    EXPECT_TRUE(flock::flockSetWorkers(parts.f, workers, parts.heap.alloc()));
  }
  void apply(flockscenes::Scene scene) {
    flockscenes::applyScene(one.f, scene);
    flockscenes::applyScene(parts.f, scene);
  }
};

template <class Fl>
class StepInParts : public ::testing::Test {};
TYPED_TEST_SUITE(StepInParts, AllFlavours);

// Counts around the groups of four, the leaves and a split among parts, one boid, and the list
// objects' largest flock, on every worker count and scene: each step the same as flockStep's.
TYPED_TEST(StepInParts, EveryCountStepsAsOnOneThread) {
  const struct {
    int32_t number;
    int steps;
  } counts[] = {{1, 3},  {2, 3},  {3, 3},    {5, 3},    {7, 3},
                {33, 3}, {97, 3}, {1001, 3}, {4099, 2}, {32767, 2}};
  for (const auto& c : counts) {
    for (const int workers : kWorkerCounts) {
      for (const flockscenes::SceneInfo& scene : flockscenes::kScenes) {
        SCOPED_TRACE(std::to_string(c.number) + " boids, " + std::to_string(workers) +
                     " workers, " + scene.name);
        Twins<TypeParam> t(c.number, workers);
        t.apply(scene.scene);
        for (int s = 0; s < c.steps; ++s) {
          flock::flockStep(t.one.f);
          flock::flockStep(t.parts.f, workersOf(workers));
          ASSERT_TRUE(sameBoids(t.one.f, t.parts.f)) << "step " << s + 1;
        }
      }
    }
  }
}

// Resizes up and down, init and reset between steps in parts keep the block's room for the
// parts, and the steps stay the same as on one thread and allocate nothing.
TYPED_TEST(StepInParts, ResizeInitAndResetBetweenSteps) {
  for (const int workers : {2, 7}) {
    SCOPED_TRACE(std::to_string(workers) + " workers");
    Twins<TypeParam> t(300, workers);
    const flock::RangeRunner runner = workersOf(workers);
    auto steps = [&](int count) {
      const int resizes = t.parts.heap.resizes;
      const long news = allocationsSoFar();
      for (int s = 0; s < count; ++s) {
        flock::flockStep(t.one.f);
        flock::flockStep(t.parts.f, runner);
        EXPECT_TRUE(sameBoids(t.one.f, t.parts.f));
      }
      EXPECT_EQ(t.parts.heap.resizes, resizes) << "a step resized the block";
      EXPECT_EQ(allocationsSoFar(), news) << "a step allocated";
      EXPECT_EQ(t.parts.f.workers, workers);
    };
    steps(3);
    for (const int32_t n : {5000, 17, 1, 900}) {
      ASSERT_TRUE(flock::flockResize(t.one.f, n, t.one.heap.alloc(), t.one.rng));
      ASSERT_TRUE(flock::flockResize(t.parts.f, n, t.parts.heap.alloc(), t.parts.rng));
      steps(2);
    }
    ASSERT_TRUE(flock::flockInit(t.one.f, t.one.heap.alloc(), t.one.rng));
    ASSERT_TRUE(flock::flockInit(t.parts.f, t.parts.heap.alloc(), t.parts.rng));
    steps(2);
    flock::flockReset(t.one.f, t.one.rng);
    flock::flockReset(t.parts.f, t.parts.rng);
    steps(2);
  }
}

// A host may run the parts in any order, on ranges of any length: reversed ranges of three
// give the flock that ranges of one in order give, on every phase of every search.
struct ReversedHost {
  int runs = 0;
  uint32_t firstCount = 0;  // the tasks of the first run (the snapshot's parts)
  static void run(void* host, uint32_t count, flock::RangeTask task, void* ctx) {
    auto* self = static_cast<ReversedHost*>(host);
    if (self->runs++ == 0) self->firstCount = count;
    for (uint32_t end = count; end > 0;) {
      const uint32_t begin = end > 3 ? end - 3 : 0;
      task(ctx, begin, end);
      end = begin;
    }
  }
};

TYPED_TEST(StepInParts, ThePartsMayRunInAnyOrder) {
  for (const NeighborMethod m :
       {NeighborMethod::tree, NeighborMethod::grid, NeighborMethod::scan}) {
    for (const int workers : {2, 5, 64}) {
      SCOPED_TRACE(std::to_string(workers) + " workers, method " +
                   std::to_string(static_cast<int>(m)));
      Twins<TypeParam> t(2000, workers);
      t.apply(flockscenes::Scene::demo);
      ReversedHost host;
      const flock::RangeRunner reversed{&ReversedHost::run, &host, workers, 0};
      for (int s = 0; s < 4; ++s) {
        flock::flockStepWith(t.one.f, m);
        flock::flockStepWith(t.parts.f, m, flock::Simd::best, reversed);
        ASSERT_TRUE(sameBoids(t.one.f, t.parts.f)) << "step " << s + 1;
      }
      EXPECT_GT(host.runs, 0);
    }
  }
}

// A step takes as many workers as its flock gives boidsPerWorker boids to (any number with 0),
// as the runner has and as the block has room for (4 here), a part each for one, four a part
// each for more; with one of several, or with no run function, or on an empty flock, it never
// reaches the host. Each step is the same as on one thread.
TYPED_TEST(StepInParts, HowManyWorkersAStepTakes) {
  const struct {
    int32_t workers, boidsPerWorker;
    uint32_t parts;  // 0: the host is not called
  } rows[] = {{4, 501, 0},   {4, 251, 0}, {4, 250, 8},  {4, 0, 16}, {9, 0, 16},
              {1000, 0, 16}, {1, 0, 1},   {3, 100, 12}, {7, 170, 8}};
  Twins<TypeParam> t(500, 4);
  for (const auto& r : rows) {
    ReversedHost host;
    flock::flockStep(t.one.f);
    flock::flockStep(t.parts.f,
                     flock::RangeRunner{&ReversedHost::run, &host, r.workers, r.boidsPerWorker});
    EXPECT_EQ(host.firstCount, r.parts) << r.workers << " workers, " << r.boidsPerWorker;
    EXPECT_TRUE(sameBoids(t.one.f, t.parts.f));
  }
  ReversedHost host;
  flock::flockStep(t.one.f);
  flock::flockStep(t.parts.f, flock::RangeRunner{nullptr, &host, 4, 0});
  EXPECT_TRUE(sameBoids(t.one.f, t.parts.f));
  if constexpr (TypeParam::kList) {
    typename TypeParam::F empty{};
    CRandSource rng;
    HeapAllocator heap;
    ASSERT_TRUE(flock::flockCreate(empty, 0, 0, heap.alloc(), rng));
    flock::flockStep(empty, flock::RangeRunner{&ReversedHost::run, &host, 4, 0});
  }
  EXPECT_EQ(host.runs, 0);
}

// ---- The block's room for the parts -------------------------------------------------------

TYPED_TEST(StepInParts, SetWorkersSizesTheBlockAndKeepsTheBoids) {
  using Fl = TypeParam;
  Owned<Fl> o(700);
  const std::vector<typename Fl::Boid> before(o.f.boids, o.f.boids + o.f.number);
  const size_t oneWorker = flock::boidBytes(o.f);
  EXPECT_EQ(oneWorker, (flock::arrayBytes<Fl::D, typename Fl::V>(700)));
  for (const int workers : {2, 8, 3, 1}) {
    ASSERT_TRUE(flock::flockSetWorkers(o.f, workers, o.heap.alloc()));
    EXPECT_EQ(o.f.workers, workers);
    const size_t bytes = flock::boidBytes(o.f);
    EXPECT_EQ(bytes, (flock::arrayBytes<Fl::D, typename Fl::V>(700, workers)));
    EXPECT_EQ(bytes > oneWorker, workers > 1);
    EXPECT_EQ(std::memcmp(before.data(), o.f.boids, before.size() * sizeof before[0]), 0);
  }
  // Beyond the most a flock keeps room for, and below one.
  ASSERT_TRUE(flock::flockSetWorkers(o.f, 10000, o.heap.alloc()));
  EXPECT_EQ(o.f.workers, flock::kMaxWorkers);
  ASSERT_TRUE(flock::flockSetWorkers(o.f, -3, o.heap.alloc()));
  EXPECT_EQ(o.f.workers, 1);
}

// A block that cannot be had leaves the flock as it was, and it still steps in parts, as many
// as its block has room for.
TYPED_TEST(StepInParts, SetWorkersFailsCleanly) {
  Twins<TypeParam> t(400, 2);
  auto* boids = t.parts.f.boids;
  EXPECT_FALSE(flock::flockSetWorkers(t.parts.f, 7, failingAllocator()));
  EXPECT_EQ(t.parts.f.boids, boids);
  EXPECT_EQ(t.parts.f.workers, 2);
  for (int s = 0; s < 2; ++s) {
    flock::flockStep(t.one.f);
    flock::flockStep(t.parts.f, workersOf(7));
  }
  EXPECT_TRUE(sameBoids(t.one.f, t.parts.f));
}

// An empty flock takes the count without a block, and its first array has the room.
TEST(StepInPartsList, EmptyFlockKeepsTheCountForItsNextArray) {
  flock::FlockRecord<3, flock::ListVariant> f{};
  CRandSource rng;
  HeapAllocator heap;
  ASSERT_TRUE(flock::flockCreate(f, 0, 0, heap.alloc(), rng));
  ASSERT_TRUE(flock::flockSetWorkers(f, 5, heap.alloc()));
  EXPECT_EQ(heap.liveBlocks, 0);
  ASSERT_TRUE(flock::flockResize(f, 64, heap.alloc(), rng));
  EXPECT_EQ(flock::boidBytes(f), (flock::arrayBytes<3, flock::ListVariant>(64, 5)));
  flock::flockFree(f, heap.alloc());
  EXPECT_EQ(heap.liveBlocks, 0);
}

// ---- The pool the tests lend ----------------------------------------------------------------

// Each task once, for any count, run after run; with several workers, on several threads.
TEST(WorkerPool, RunsEveryTaskOnceAndReturnsWhenAllHave) {
  struct Counts {
    std::vector<std::atomic<int>> ran;
    std::mutex mutex;
    std::set<std::thread::id> threads;
    explicit Counts(size_t n) : ran(n) {}
  };
  auto task = [](void* ctx, uint32_t begin, uint32_t end) {
    auto* c = static_cast<Counts*>(ctx);
    for (uint32_t t = begin; t < end; ++t) ++c->ran[t];
    std::this_thread::sleep_for(std::chrono::microseconds(200));
    std::lock_guard<std::mutex> hold(c->mutex);
    c->threads.insert(std::this_thread::get_id());
  };
  for (const int workers : kWorkerCounts) {
    WorkerPool pool(workers);
    for (const uint32_t count : {0u, 1u, 5u, 64u, 64u, 3u}) {
      Counts c(count);
      pool.run(count, task, &c);
      for (uint32_t t = 0; t < count; ++t) EXPECT_EQ(c.ran[t], 1) << "task " << t;
      if (count == 64 && workers > 1) {
        EXPECT_GT(c.threads.size(), 1u);
      }
    }
  }
}

}  // namespace
}  // namespace flocktest
