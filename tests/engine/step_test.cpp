// The step: centre, walls, mix, clamp, move; and that a*b+c is never fused.
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "engine_support.hpp"

namespace flocktest {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(WallPush, StrictBoundsFirstWinsNanGetsNothing) {
  const struct {
    double lookAhead, first, second, push;
  } rows[] = {
      {-1.5, -1, 1, 0.75}, {1.5, -1, 1, -0.75}, {0.0, -1, 1, 0.0},    {-1.0, -1, 1, 0.0},
      {1.0, -1, 1, 0.0},   {kNaN, -1, 1, 0.0},  {0.0, 1, -1, 0.75},   {1.0, 1, -1, -0.75},
      {-1.0, 1, -1, 0.75}, {5.0, 1, -1, -0.75}, {-kInf, -1, 1, 0.75}, {kInf, -1, 1, -0.75},
  };
  for (const auto& r : rows) {
    EXPECT_SAME_DOUBLE(r.push, flock::wallPush(r.lookAhead, -0.75, r.first, r.second));
  }
}

TEST(ClampSpeed, InRangeAboveBelowAndNan) {
  const struct {
    double v, minspeed, maxspeed, out;
  } rows[] = {
      {0.2, 0.15, 0.25, 0.2},   {0.15, 0.15, 0.25, 0.15}, {0.25, 0.15, 0.25, 0.25},
      {9.0, 0.15, 0.25, 0.25},  {0.0, 0.15, 0.25, 0.15},  {-3.0, 0.15, 0.25, 0.15},
      {kNaN, 0.15, 0.25, 0.15}, {kInf, 0.15, 0.25, 0.25}, {0.4, 0.5, 0.3, 0.3},
      {0.2, 0.5, 0.3, 0.5},     {0.4, 0.3, 0.3, 0.3},     {0.0, 0.15, -1.0, -1.0},
  };
  for (const auto& r : rows) {
    EXPECT_SAME_DOUBLE(r.out, flock::clampSpeed(r.v, r.minspeed, r.maxspeed));
  }
}

template <class Fl>
class StepTest : public ::testing::Test {};
TYPED_TEST_SUITE(StepTest, AllFlavours);

template <class F>
std::vector<double> meanPosition(const F& f, bool current) {
  constexpr int D = sizeof f.centerPt / sizeof f.centerPt[0];
  std::vector<double> m(D, 0.0);
  for (int a = 0; a < D; ++a) {
    for (int i = 0; i < f.number; ++i) m[a] += current ? f.boids[i].pos[a] : f.boids[i].prevPos[a];
    m[a] /= f.number;
  }
  return m;
}

// The centre is the mean of prevPos from before the snapshot: the first two steps after a
// reset both use the seeded positions, the third the positions after the first step.
TYPED_TEST(StepTest, CentreTrailsByOneStep) {
  Owned<TypeParam> o(9);
  const auto seeded = meanPosition(o.f, true);
  flock::flockStep(o.f);
  const auto afterFirst = meanPosition(o.f, true);
  for (int a = 0; a < TypeParam::D; ++a) EXPECT_SAME_DOUBLE(seeded[a], o.f.centerPt[a]);
  flock::flockStep(o.f);
  for (int a = 0; a < TypeParam::D; ++a) EXPECT_SAME_DOUBLE(seeded[a], o.f.centerPt[a]);
  flock::flockStep(o.f);
  for (int a = 0; a < TypeParam::D; ++a) EXPECT_SAME_DOUBLE(afterFirst[a], o.f.centerPt[a]);
}

TYPED_TEST(StepTest, SnapshotHoldsThePreviousState) {
  Owned<TypeParam> o(5);
  flock::flockStep(o.f);
  std::vector<typename TypeParam::Boid> before(o.f.boids, o.f.boids + 5);
  flock::flockStep(o.f);
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(std::memcmp(o[i].prevPos, before[i].pos, sizeof o[i].pos), 0);
    EXPECT_EQ(std::memcmp(o[i].prevDir, before[i].dir, sizeof o[i].dir), 0);
  }
}

TYPED_TEST(StepTest, NoNeighbourhoodGivesMinspeed) {
  for (int32_t n : {0, -1}) {
    Owned<TypeParam> o(6);
    flock::setNeighbors(o.f, n);
    flock::setMinspeed(o.f, 0.05);
    for (int step = 0; step < 3; ++step) {
      flock::flockStep(o.f);
      for (int i = 0; i < 6; ++i) EXPECT_EQ(o[i].boidSpeed, 0.05);
    }
    for (int i = 0; i < 6; ++i) EXPECT_EQ(o[i].nbrDistSq[0], 0.0);  // no search ran
  }
}

// Every weight but repel off, inertia 1: the new heading is the old one plus the wall push.
// Default box: x pushed only outside [-1, 1]; y (and z) inverted, so always pushed toward 1.
TYPED_TEST(StepTest, DefaultBoxPushesTowardOneOnTheInvertedAxes) {
  Owned<TypeParam> o(1);
  for (auto set : {flock::setCenter<TypeParam::D, typename TypeParam::V>,
                   flock::setAttract<TypeParam::D, typename TypeParam::V>,
                   flock::setMatch<TypeParam::D, typename TypeParam::V>}) {
    set(o.f, 0.0);
  }
  flock::setInertia(o.f, 1.0);
  flock::setRepel(o.f, 1.0);
  flock::setEdgedist(o.f, 0.0);  // look-ahead = position
  const struct {
    std::array<double, 3> p, h, expected;  // expected: the mix before normalising
  } cases[] = {
      {{0, 0, 0}, {0.5, -0.5, -0.5}, {0.5, 0.0, 0.0}},
      {{0, 2, 2}, {0.5, -0.5, -0.5}, {0.5, -1.0, -1.0}},
      {{0, 1, 1}, {0.5, 0.5, 0.5}, {0.5, 0.0, 0.0}},
      {{-3, 0, 0}, {-0.5, 0.5, 0.5}, {0.0, 1.0, 1.0}},
      {{3, 0, 0}, {-0.5, 0.5, 0.5}, {-1.0, 1.0, 1.0}},
      {{9, 0, 0}, {0.0, 0.5, 0.5}, {0.0, 1.0, 1.0}},  // parallel to a wall: no push on x
  };
  for (const auto& c : cases) {
    place(o[0], c.p, c.h);
    flock::flockStep(o.f);
    double mix[TypeParam::D];
    for (int a = 0; a < TypeParam::D; ++a) mix[a] = c.expected[a];
    flock::detail::normalizeWhere<typename TypeParam::V>(true, mix);
    for (int a = 0; a < TypeParam::D; ++a) EXPECT_SAME_DOUBLE(mix[a], o[0].dir[a]) << a;
  }
}

// After set_speedinv the look-ahead reverses, and the clamp brings the speed back to minspeed.
TYPED_TEST(StepTest, InvertedSpeedEndsAtMinspeedAndMovesForward) {
  Owned<TypeParam> o(4, 3);
  flock::set_speedinv(o.f, 2);
  flock::flockStep(o.f);
  EXPECT_EQ(o[2].boidSpeed, o.f.minspeed);
  double moved = 0.0;
  for (int a = 0; a < TypeParam::D; ++a) moved += (o[2].pos[a] - o[2].prevPos[a]) * o[2].dir[a];
  EXPECT_GT(moved, 0.0);
}

// The move: (boidSpeed * dir) * (speed / 100) + pos, with the new speed and heading.
TYPED_TEST(StepTest, MoveUsesNewSpeedAndHeading) {
  Owned<TypeParam> o(7, 11);
  flock::setSpeed(o.f, 37.0);
  flock::flockStep(o.f);
  for (int i = 0; i < 7; ++i) {
    for (int a = 0; a < TypeParam::D; ++a) {
      EXPECT_SAME_DOUBLE((o[i].boidSpeed * o[i].dir[a]) * (37.0 / 100.0) + o[i].prevPos[a],
                         o[i].pos[a]);
    }
  }
}

// ---- Contraction ------------------------------------------------------------------------

// (1 + 2^-27)(1 - 2^-27) = 1 - 2^-54 rounds to 1, so a*b - 1 is 0 unless it is fused.
TEST(Contraction, MultiplyAddIsNotFused) {
  volatile double a = 1.0 + 0x1p-27;
  volatile double b = 1.0 - 0x1p-27;
  volatile double c = -1.0;
  const double x = a, y = b, z = c;
  ASSERT_EQ(std::fma(x, y, z), -0x1p-54);
  EXPECT_EQ(x * y + z, 0.0);
}

// The same cancellation inside the mix: steering -1 after the division, old heading times
// inertia 1 - 2^-54 rounded to 1. Unfused, the heading is zero and the boid stays put; fused,
// it would be a tiny vector that normalises to (-1, 0, 0) and moves the boid.
TYPED_TEST(StepTest, MixCancelsExactlyWithoutFusion) {
  Owned<TypeParam> o(2);
  const double w = 1.0 - 0x1p-27;
  flock::setNeighbors(o.f, 0);
  flock::setCenter(o.f, w);
  flock::setInertia(o.f, w);
  flock::setAttract(o.f, 0.0);
  flock::setRepel(o.f, 0.0);
  place(o[0], {0, 0, 0}, {1.0 + 0x1p-27, 0, 0});
  place(o[1], {-2, 0, 0}, {1, 0, 0});  // puts the centre at (-1, 0, 0)
  flock::flockStep(o.f);
  for (int a = 0; a < TypeParam::D; ++a) {
    EXPECT_SAME_DOUBLE(0.0, o[0].dir[a]);
    EXPECT_SAME_DOUBLE(0.0, o[0].pos[a]);
  }
}

}  // namespace
}  // namespace flocktest
