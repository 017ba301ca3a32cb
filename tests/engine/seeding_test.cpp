// Reseeding, resizing, init and what a failed allocation leaves behind.
#include <cmath>
#include <cstring>
#include <vector>

#include "engine_support.hpp"

namespace flocktest {
namespace {

// Checks how boids are seeded from a random source, how resize and init replace or keep the array,
// and that a failed allocation leaves a flock unchanged. Seeding is tested through flockReset,
// partly with scripted or counting sources that fix each draw or count them: one per axis and then
// one for the heading angle, boid after boid. The allocator's counters show whether an array was
// made or released. The failure tests compare byte snapshots taken before and after the call.
template <class Fl>
class SeedingTest : public ::testing::Test {};
TYPED_TEST_SUITE(SeedingTest, AllFlavours);

// A box whose x bounds are ordered and whose other bounds are inverted, as the defaults are.
template <int D>
flock::FlyRectT<D> mixedBox() {
  if constexpr (D == 3) {
    // The order is left, right, top, bottom, front, back, so x rises from -2 to 3 while y falls
    // from 2 to -3 and z from 0.5 to -0.25.
    return {-2.0, 3.0, 2.0, -3.0, 0.5, -0.25};
  } else {
    return {-2.0, 3.0, 2.0, -3.0};
  }
}

TYPED_TEST(SeedingTest, ResetClearsEveryBoidAndSeedsInsideTheBox) {
  Owned<TypeParam> o(40);
  auto& f = o.f;
  flock::setFlyrect(f, mixedBox<TypeParam::D>());
  // Above the default maxspeed of 0.25, so the clamp gives either 0.25 or 0.5. No boid can then
  // still hold 0.2 when the reset runs, and the speed check below has something to prove.
  flock::setMinspeed(f, 0.5);
  flock::flockStep(f);  // fills slots and prevDir, so the reset has something to clear
  flock::flockStep(f);
  flock::flockReset(f, o.rng);
  for (int i = 0; i < f.number; ++i) {
    const auto& b = f.boids[i];
    EXPECT_EQ(b.boidSpeed, 0.2);
    for (int a = 0; a < TypeParam::D; ++a) {
      // prevPos must match pos after a reset, because the first step takes its centre from
      // prevPos. prevDir is zeroed instead of copied from the heading.
      EXPECT_SAME_DOUBLE(b.prevPos[a], b.pos[a]);
      EXPECT_SAME_DOUBLE(0.0, b.prevDir[a]);
      // With mixedBox the bounds are inverted on some axes, so they are sorted before the range
      // check.
      const double lo = std::fmin(flock::lowerBound(f.flyrect, a), flock::upperBound(f.flyrect, a));
      const double hi = std::fmax(flock::lowerBound(f.flyrect, a), flock::upperBound(f.flyrect, a));
      EXPECT_GE(b.pos[a], lo);
      EXPECT_LE(b.pos[a], hi);
    }
    for (int k = 0; k < flock::kMaxNeighbors; ++k) {
      EXPECT_EQ(b.nbrIndex[k], 0);
      EXPECT_SAME_DOUBLE(0.0, b.nbrDistSq[k]);
    }
  }
}

TYPED_TEST(SeedingTest, DefaultBoxKeepsEveryCoordinateWithinOne) {
  Owned<TypeParam> o(200, 77);
  for (int i = 0; i < o.f.number; ++i) {
    for (int a = 0; a < TypeParam::D; ++a) {
      EXPECT_GE(o[i].pos[a], -1.0);
      EXPECT_LE(o[i].pos[a], 1.0);
    }
  }
}

// The extreme draws put a coordinate exactly on the first or the second bound; the matrix
// variant keeps only the low 16 bits of its draw.
TYPED_TEST(SeedingTest, ExtremeDrawsHitTheBounds) {
  Owned<TypeParam> o(2);
  flock::setFlyrect(o.f, mixedBox<TypeParam::D>());
  // The upper half of the matrix draws is filled with the same nonzero bits in both words. If
  // seeding used more than the low 16 bits, neither draw would land exactly on a bound.
  const uint32_t high = TypeParam::kList ? 32767u : 0xABCDFFFFu;
  const uint32_t low = TypeParam::kList ? 0u : 0xABCD0000u;
  std::vector<uint32_t> draws;
  // Runs to D inclusive because each boid takes D coordinate draws and one angle draw. One draw
  // too few would shift the low values into boid 0.
  for (int a = 0; a <= TypeParam::D; ++a) draws.push_back(high);
  for (int a = 0; a <= TypeParam::D; ++a) draws.push_back(low);
  ScriptedSource src{draws.data(), static_cast<int>(draws.size())};
  flock::flockReset(o.f, src);
  EXPECT_EQ(src.drawn, 2 * (TypeParam::D + 1));
  for (int a = 0; a < TypeParam::D; ++a) {
    // The largest draw lands on lowerBound and a draw of zero on upperBound, so the draw counts
    // back from the second bound. Swapping that direction would mirror every seeded flock.
    EXPECT_EQ(o[0].pos[a], flock::lowerBound(o.f.flyrect, a)) << a;
    EXPECT_EQ(o[1].pos[a], flock::upperBound(o.f.flyrect, a)) << a;
  }
}

TYPED_TEST(SeedingTest, HeadingAtAngleZero) {
  Owned<TypeParam> o(1);
  // The values only place the boid and do not affect the heading under test.
  const uint32_t coordinates[] = {7, 8, 9};
  ScriptedSource src{coordinates, TypeParam::D};  // then 0: the angle draw
  flock::flockReset(o.f, src);
  EXPECT_SAME_DOUBLE(0.0, o[0].dir[0]);
  EXPECT_SAME_DOUBLE(1.0, o[0].dir[1]);
  if constexpr (TypeParam::D == 3) {
    // The third component is 0.5 at this angle and the heading is not normalised: (0, 1, 0.5) is
    // longer than 1.
    EXPECT_SAME_DOUBLE(0.5, o[0].dir[2]);
  }
}

TYPED_TEST(SeedingTest, ResetDrawsOneValuePerAxisAndOneAngle) {
  Owned<TypeParam> o(5);
  struct Counting {
    // The count sits outside the functor, so it stays correct even if the source is copied on its
    // way through the reset.
    int* n;
    uint32_t operator()() { return static_cast<uint32_t>((*n)++ * 977 % 30000); }
  };
  int n = 0;
  flock::flockReset(o.f, Counting{&n});
  EXPECT_EQ(n, 5 * (TypeParam::D + 1));
}

TEST(PlanarSeeding, HeadingsAreUnitAndSpreadOverTheCircle) {
  Owned<Planar> o(64);
  int quadrant[4] = {};
  for (int i = 0; i < o.f.number; ++i) {
    const double* d = o[i].dir;
    EXPECT_NEAR(std::hypot(d[0], d[1]), 1.0, 1e-15);
    // A negative x adds 1 and a negative y adds 2, so (-, +) counts in slot 1 and (-, -) in slot
    // 3. An even spread of 64 boids would put 16 in each, and more than 4 is enough to pass.
    ++quadrant[(d[0] >= 0 ? 0 : 1) + (d[1] >= 0 ? 0 : 2)];
  }
  for (int q : quadrant) EXPECT_GT(q, 4);
}

// Two list flocks seeded one after the other from one generator continue one sequence, and
// a fresh generator gives the first flock again.
TEST(ListSeeding, FlocksShareTheirPlugInsSequence) {
  HeapAllocator heap;
  CRandSource shared;
  flock::PlanarFlock<ListVariant> a{}, b{}, again{};
  ASSERT_TRUE(flock::flockCreate(a, 5, 0, heap.alloc(), shared));
  const uint32_t afterA = shared.g.next;
  ASSERT_TRUE(flock::flockCreate(b, 5, 0, heap.alloc(), shared));
  CRandSource replay;
  // A planar boid takes two coordinates and an angle, so 5 boids use 15 draws. Replaying that many
  // must reach the same generator state.
  for (int k = 0; k < 15; ++k) replay();
  EXPECT_EQ(replay.g.next, afterA);
  for (int k = 0; k < 15; ++k) replay();
  EXPECT_EQ(replay.g.next, shared.g.next);

  CRandSource fresh;
  ASSERT_TRUE(flock::flockCreate(again, 5, 0, heap.alloc(), fresh));
  EXPECT_EQ(std::memcmp(a.boids, again.boids, 5 * sizeof a.boids[0]), 0);
  // Guards against a creation that restarts the generator, which would make both flocks alike.
  EXPECT_NE(std::memcmp(a.boids, b.boids, 5 * sizeof a.boids[0]), 0);
  for (auto* f : {&a, &b, &again}) flock::flockFree(*f, heap.alloc());
  EXPECT_EQ(heap.liveBlocks, 0);
}

// ---- Resizing ---------------------------------------------------------------------------

TYPED_TEST(SeedingTest, ResizeReplacesTheArrayAndReseeds) {
  Owned<TypeParam> o(3);
  // Marks boid 0 with a speed that seeding never gives, so the 0.2 below proves a reseed.
  flock::set_speed(o.f, 0, 9.0);
  ASSERT_TRUE(flock::flockResize(o.f, 3, o.heap.alloc(), o.rng));  // same count still reseeds
  EXPECT_EQ(o[0].boidSpeed, 0.2);
  ASSERT_TRUE(flock::flockResize(o.f, 50, o.heap.alloc(), o.rng));
  EXPECT_EQ(o.f.number, 50);
  EXPECT_EQ(o[49].boidSpeed, 0.2);
  // The arrays from creation and from the first resize must both have been released by now.
  EXPECT_EQ(o.heap.liveBlocks, 1);
}

TEST(ListResize, ZeroOrLessEmptiesTheFlockAndReleasesTheArray) {
  for (int32_t n : {0, -7}) {
    Owned<Spatial> o(4);
    ASSERT_TRUE(flock::flockResize(o.f, n, o.heap.alloc(), o.rng));
    EXPECT_EQ(o.f.number, n);  // kept as given
    EXPECT_EQ(o.f.boids, nullptr);
    EXPECT_EQ(o.heap.liveBlocks, 0);
    // Growing again starts from a null array and a count that may be -7, so neither may be used as
    // the size of an old block.
    ASSERT_TRUE(flock::flockResize(o.f, 6, o.heap.alloc(), o.rng));
    EXPECT_EQ(o.f.number, 6);
    EXPECT_EQ(o[5].boidSpeed, 0.2);
  }
}

TEST(ListResize, CountAboveTheIndexWidthIsLimited) {
  Owned<Planar> o(1);
  ASSERT_TRUE(flock::flockResize(o.f, 100000, o.heap.alloc(), o.rng));
  EXPECT_EQ(o.f.number, flock::kListMaxBoids);
  // The last index is checked too, to show that seeding reaches the end of the limited array.
  EXPECT_EQ(o[flock::kListMaxBoids - 1].boidSpeed, 0.2);
}

TEST(MatrixResize, BelowOneGivesOneBoid) {
  // Zero and -4 are raised to 1, so a successful resize never leaves a matrix flock empty.
  for (int32_t n : {0, -4, 1}) {
    Owned<SpatialMatrix> o;
    ASSERT_TRUE(flock::flockResize(o.f, n, o.heap.alloc(), o.rng));
    EXPECT_EQ(o.f.number, 1);
    EXPECT_EQ(o[0].boidSpeed, 0.2);
  }
}

TEST(MatrixInit, MakesTwelveFreshBoidsAndKeepsMode) {
  Owned<PlanarMatrix> o(100);
  flock::setMode(o.f, 1);
  const int before = o.heap.resizes;
  ASSERT_TRUE(flock::flockInit(o.f, o.heap.alloc(), o.rng));
  // One more allocator call shows that the array was made anew, not just cut from 100 boids to 12.
  EXPECT_EQ(o.heap.resizes, before + 1);
  EXPECT_EQ(o.f.number, 12);
  EXPECT_EQ(o.f.mode, 1);
}

TEST(ListInit, KeepsCountAndArray) {
  Owned<Spatial> o(30);
  const auto* array = o.f.boids;
  const int before = o.heap.resizes;
  ASSERT_TRUE(flock::flockInit(o.f, o.heap.alloc(), o.rng));
  EXPECT_EQ(o.f.number, 30);
  EXPECT_EQ(o.f.boids, array);
  EXPECT_EQ(o.heap.resizes, before);
}

// ---- Failed allocations -----------------------------------------------------------------

template <class F>
std::vector<unsigned char> snapshot(const F& f) {
  // A list-variant count of 0 or less is kept as given and holds no boids.
  const size_t boids = f.number > 0 ? static_cast<size_t>(f.number) * sizeof f.boids[0] : 0;
  std::vector<unsigned char> bytes(sizeof f + boids);
  std::memcpy(bytes.data(), &f, sizeof f);
  if (boids > 0) std::memcpy(bytes.data() + sizeof f, f.boids, boids);
  return bytes;
}

TYPED_TEST(SeedingTest, FailedResizeLeavesTheFlockAsItWas) {
  Owned<TypeParam> o(7);
  // A non-default speed and a completed step give the flock state that a stray init or reseed
  // would wipe out.
  flock::setSpeed(o.f, 3.0);
  flock::flockStep(o.f);
  const auto before = snapshot(o.f);
  typename TypeParam::Rng untouched = o.rng;
  EXPECT_FALSE(flock::flockResize(o.f, 9, failingAllocator(), o.rng));
  EXPECT_EQ(snapshot(o.f), before);
  EXPECT_EQ(std::memcmp(&untouched, &o.rng, sizeof untouched), 0);  // no reseeding happened
}

TEST(MatrixInit, FailedAllocationChangesNothing) {
  Owned<SpatialMatrix> o(20);
  // Init would put these back to 0.1 and 2, so the test fails if any default is written before the
  // allocation has succeeded.
  flock::setSpeed(o.f, 3.0);
  flock::setNeighbors(o.f, 4.0);
  const auto before = snapshot(o.f);
  EXPECT_FALSE(flock::flockInit(o.f, failingAllocator(), o.rng));
  EXPECT_EQ(snapshot(o.f), before);
}

TEST(FailedCreation, LeavesAnEmptyFlockWithDefaults) {
  CRandSource crand;
  flock::Flock<ListVariant> list{};
  EXPECT_FALSE(flock::flockCreate(list, 20, 2, failingAllocator(), crand));
  // The count must be 0 and not the 20 asked for, since a count without an array would send the
  // next step through a null pointer. Mode and defaults are set all the same.
  EXPECT_EQ(list.number, 0);
  EXPECT_EQ(list.boids, nullptr);
  EXPECT_EQ(list.mode, 2);
  EXPECT_EQ(list.minspeed, 0.15);
  flock::flockStep(list);  // an empty flock: nothing to do, nothing to crash on

  XorShiftSource xs;
  flock::PlanarFlock<MatrixV> matrix{};
  EXPECT_FALSE(flock::flockCreate(matrix, failingAllocator(), xs));
  // Here the matrix variant does hold 0 boids, although its count rule never gives less than 1.
  EXPECT_EQ(matrix.number, 0);
  EXPECT_EQ(matrix.boids, nullptr);
  EXPECT_EQ(matrix.neighbors, 2);
  // Freeing must also work on a flock that never received an array.
  flock::flockFree(matrix, failingAllocator());
}

}  // namespace
}  // namespace flocktest
