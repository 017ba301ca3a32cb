// Nearest-neighbour search, the in-front tests, normalisation and the local rules.
#include <cmath>
#include <limits>

#include "engine_support.hpp"

namespace flocktest {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// ---- Normalisation ----------------------------------------------------------------------

// The normalisation the rules take, of one vector.
template <class V = ListVariant, int D>
void normalize(double (&v)[D]) {
  flock::detail::normalizeWhere<V>(true, v);
}

TEST(Normalize, ThreeFourFive) {
  double v3[3] = {3.0, 4.0, 0.0};
  normalize(v3);
  EXPECT_SAME_DOUBLE(0.6, v3[0]);
  EXPECT_SAME_DOUBLE(0.8, v3[1]);
  EXPECT_SAME_DOUBLE(0.0, v3[2]);
  double v2[2] = {3.0, 4.0};
  normalize<MatrixV>(v2);
  EXPECT_SAME_DOUBLE(0.6, v2[0]);
  EXPECT_SAME_DOUBLE(0.8, v2[1]);
}

// The length is rounded to single precision before dividing, so a unit diagonal is not
// quite what a double-precision length would give.
TEST(Normalize, LengthInSinglePrecision) {
  const double singleLength = static_cast<double>(static_cast<float>(std::sqrt(2.0)));
  ASSERT_NE(1.0 / singleLength, 1.0 / std::sqrt(2.0));
  double v3[3] = {0.0, 1.0, 1.0};
  normalize<MatrixV>(v3);
  EXPECT_SAME_DOUBLE(1.0 / singleLength, v3[1]);
  EXPECT_SAME_DOUBLE(1.0 / singleLength, v3[2]);
  double v2[2] = {-1.0, 1.0};
  normalize(v2);
  EXPECT_SAME_DOUBLE(-1.0 / singleLength, v2[0]);
}

TEST(Normalize, ZeroAndSubSingleLengthsStayAsTheyAre) {
  for (double x : {0.0, -0.0, 1e-46}) {
    double v3[3] = {x, 0.0, -x};
    normalize(v3);
    EXPECT_SAME_DOUBLE(x, v3[0]);
    EXPECT_SAME_DOUBLE(-x, v3[2]);
    double v2[2] = {0.0, x};
    normalize(v2);
    EXPECT_SAME_DOUBLE(x, v2[1]);
  }
}

TEST(Normalize, NanLengthDividesThrough) {
  double v[3] = {kNaN, 1.0, 0.0};
  normalize(v);
  EXPECT_TRUE(std::isnan(v[1]));
  EXPECT_TRUE(std::isnan(v[2]));
}

// ---- In front ---------------------------------------------------------------------------

using SBoid = flock::Boid<ListVariant>;
using PBoid = flock::PlanarBoid<MatrixV>;

struct FrontCase {
  std::array<double, 3> viewer, heading, other;
  bool inFront;
};

SBoid spatialBoid(std::array<double, 3> p, std::array<double, 3> h) {
  SBoid b{};
  place(b, p, h);
  return b;
}
PBoid planarBoid(std::array<double, 3> p, std::array<double, 3> h) {
  PBoid b{};
  place(b, p, h);
  return b;
}

// The in-front test the rules take, of a viewer for another boid, from their snapshots.
template <class B>
bool inFront(const B& viewer, const B& other) {
  const auto view = flock::detail::frontView(viewer.prevPos, viewer.prevDir);
  return flock::detail::inFrontOf(view, other.prevPos);
}

// The x-y test alone, planar and spatial with a y-z half made to pass:
// with a zero z heading that half wants the other boid above the viewer when the y heading
// is not zero, and below it when it is.
void expectXY(const FrontCase& c) {
  EXPECT_EQ(inFront(planarBoid(c.viewer, c.heading), planarBoid(c.other, c.heading)), c.inFront)
      << std::hexfloat << c.other[0] << " " << c.other[1];
  std::array<double, 3> other = c.other;
  other[2] = c.viewer[2] + (c.heading[1] != 0.0 ? 1.0 : -1.0);
  EXPECT_EQ(inFront(spatialBoid(c.viewer, c.heading), spatialBoid(other, c.heading)), c.inFront);
}

TEST(InFront, VerticalHeadings) {
  const FrontCase cases[] = {
      {{0, 0, 0}, {0, 1, 0}, {5, 0.1, 0}, true},    {{0, 0, 0}, {0, 1, 0}, {5, -0.1, 0}, false},
      {{0, 0, 0}, {0, 1, 0}, {0, 0, 0}, false},     {{0, 0, 0}, {0, -1, 0}, {-3, -0.1, 0}, true},
      {{0, 0, 0}, {0, -1, 0}, {-3, 0.1, 0}, false}, {{0, 0, 0}, {0, 0, 0}, {1, -0.1, 0}, true},
      {{0, 0, 0}, {0, 0, 0}, {1, 0.1, 0}, false},
  };
  for (const auto& c : cases) expectXY(c);
}

// Heading (1, 1) through the origin: in front on and above the line x + y = 0.
TEST(InFront, ObliqueHeading) {
  const FrontCase cases[] = {
      {{0, 0, 0}, {1, 1, 0}, {1, 0, 0}, true},      {{0, 0, 0}, {1, 1, 0}, {-1, 0, 0}, false},
      {{0, 0, 0}, {1, 1, 0}, {-0.5, 0.5, 0}, true}, {{0, 0, 0}, {-1, -1, 0}, {-0.5, 0.5, 0}, false},
      {{0, 0, 0}, {-1, -1, 0}, {-1, 0, 0}, true},
  };
  for (const auto& c : cases) expectXY(c);
}

// Viewer (1, 0) heading (3, 1): the single-precision slope puts the line's crossing at
// 1.99999997 for a neighbour at y = -1/3, where a double slope would put it at 2.
TEST(InFront, SlopeInSinglePrecision) {
  const FrontCase cases[] = {
      {{1, 0, 0}, {3, 1, 0}, {1.99999999, -1.0 / 3.0, 0}, true},
      {{1, 0, 0}, {3, 1, 0}, {1.9999999, -1.0 / 3.0, 0}, false},
  };
  for (const auto& c : cases) expectXY(c);
}

// Heading (1, ±0): the slope is a signed zero and the division by it an infinity, so the
// neighbour's y against the viewer's y in single precision decides.
TEST(InFront, SignedZeroSlope) {
  const double y = 0.1;
  const double ySingle = static_cast<double>(static_cast<float>(y));
  ASSERT_GT(ySingle, y);
  const double above = std::nextafter(ySingle, 1.0);
  const FrontCase cases[] = {
      {{0, y, 0}, {1, 0.0, 0}, {-4, above, 0}, true},
      {{0, y, 0}, {1, 0.0, 0}, {-4, ySingle, 0}, false},
      {{0, y, 0}, {1, 0.0, 0}, {-4, y, 0}, false},
      {{0, y, 0}, {1, -0.0, 0}, {-4, y, 0}, true},
      {{0, y, 0}, {1, -0.0, 0}, {-4, ySingle, 0}, false},
      {{0, y, 0}, {1, -0.0, 0}, {-4, above, 0}, false},
  };
  for (const auto& c : cases) expectXY(c);
}

TEST(InFront, NanHeadingIsNeverInFront) {
  for (double bx : {-1.0, 1.0}) {
    const FrontCase c{{0, 0, 0}, {kNaN, 1, 0}, {bx, 1, 0}, false};
    expectXY(c);
  }
}

// Heading (0, 0, 1): in front exactly when the neighbour's y is smaller and its z larger.
TEST(InFront, SpatialUpwardHeading) {
  const SBoid viewer = spatialBoid({0, 0, 0}, {0, 0, 1});
  const struct {
    std::array<double, 3> other;
    bool inFront;
  } cases[] = {{{0, -1, 1}, true},   {{7, -1, 1}, true}, {{0, 1, 1}, false},
               {{0, -1, -1}, false}, {{0, 0, 1}, false}, {{0, -1, 0}, false}};
  for (const auto& c : cases) {
    EXPECT_EQ(inFront(viewer, spatialBoid(c.other, {0, 0, 0})), c.inFront)
        << c.other[1] << " " << c.other[2];
  }
}

// ---- Nearest-neighbour search -----------------------------------------------------------

template <class Fl>
class SearchTest : public ::testing::Test {};
TYPED_TEST_SUITE(SearchTest, AllFlavours);

TYPED_TEST(SearchTest, EqualDistancesKeepTheLowerIndexFirst) {
  Owned<TypeParam> o(6);
  for (int i = 0; i < 6; ++i) place(o[i], {10.0 * (i + 1), 40, 0}, {1, 0, 0});
  place(o[0], {0, 0, 0}, {1, 0, 0});
  place(o[3], {1, 0, 0}, {1, 0, 0});
  place(o[5], {-1, 0, 0}, {1, 0, 0});
  place(o[1], {0, -1, 0}, {1, 0, 0});

  flock::setNeighbors(o.f, 1);
  flock::findNeighbors(o.f, 0);
  EXPECT_EQ(o[0].nbrIndex[0], 1);  // the first to reach the smallest distance
  EXPECT_EQ(o[0].nbrDistSq[0], 1.0);

  place(o[1], {0, 2, 0}, {1, 0, 0});  // boid 1 now farther than 3 and 5
  flock::setNeighbors(o.f, 3);
  flock::findNeighbors(o.f, 0);
  EXPECT_EQ(o[0].nbrIndex[0], 3);
  EXPECT_EQ(o[0].nbrIndex[1], 5);
  EXPECT_EQ(o[0].nbrDistSq[1], 1.0);
  EXPECT_EQ(o[0].nbrIndex[2], 1);
}

TYPED_TEST(SearchTest, SlotsBeyondNeighborsAreNotTouched) {
  Owned<TypeParam> o(5);
  flock::setNeighbors(o.f, 2);
  o[0].nbrDistSq[2] = 123.0;
  o[0].nbrIndex[3] = 4;
  flock::findNeighbors(o.f, 0);
  EXPECT_EQ(o[0].nbrDistSq[2], 123.0);
  EXPECT_EQ(o[0].nbrIndex[3], 4);
  EXPECT_LE(o[0].nbrDistSq[0], o[0].nbrDistSq[1]);
}

TYPED_TEST(SearchTest, LoneBoidKeepsSentinelsAndMatchesItself) {
  Owned<TypeParam> o(1);
  place(o[0], {0.5, 0.5, 0.5}, {0.6, 0.8, 0});
  flock::setAccel(o.f, 100.0);
  const auto nb = flock::neighborhood(o.f, 0);
  for (int k = 0; k < 2; ++k) {
    EXPECT_EQ(o[0].nbrIndex[k], 0);
    EXPECT_EQ(o[0].nbrDistSq[k], flock::kNeighborSentinel);
  }
  EXPECT_SAME_DOUBLE(1.2, nb.matchVec[0]);  // its own heading, twice, not normalised
  EXPECT_SAME_DOUBLE(1.6, nb.matchVec[1]);
  for (double a : nb.avoidVec) EXPECT_SAME_DOUBLE(0.0, a);
}

// Right after a reset all indices are 0: boid 0's second slot takes the shifted-down old
// slot 0 (itself, at the sentinel), boid 1's takes boid 0 again. The next search fills both
// slots of each with the other boid.
TYPED_TEST(SearchTest, TwoBoidsCarryOverUnfilledSlots) {
  Owned<TypeParam> o(2);
  flock::flockStep(o.f);
  EXPECT_EQ(o[0].nbrIndex[0], 1);
  EXPECT_EQ(o[0].nbrIndex[1], 0);
  EXPECT_EQ(o[1].nbrIndex[0], 0);
  EXPECT_EQ(o[1].nbrIndex[1], 0);
  for (int i = 0; i < 2; ++i) {
    EXPECT_LT(o[i].nbrDistSq[0], flock::kNeighborSentinel);
    EXPECT_EQ(o[i].nbrDistSq[1], flock::kNeighborSentinel);
  }
  flock::flockStep(o.f);
  EXPECT_EQ(o[0].nbrIndex[0], 1);
  EXPECT_EQ(o[0].nbrIndex[1], 1);
  EXPECT_EQ(o[1].nbrIndex[0], 0);
  EXPECT_EQ(o[1].nbrIndex[1], 0);
}

// ---- Local rules ------------------------------------------------------------------------

template <class Fl>
class LocalRulesTest : public ::testing::Test {};
TYPED_TEST_SUITE(LocalRulesTest, AllFlavours);

// Boid 0 at the origin; boid 1 on +x at `distance`; boid 2 far on -x. Both headed (1, 0, 0).
template <class Fl>
void lineUp(Owned<Fl>& o, double distance) {
  place(o[0], {0, 0, 0}, {0, 1, 0});
  place(o[1], {distance, 0, 0}, {1, 0, 0});
  place(o[2], {-0.6, 0, 0}, {1, 0, 0});
}

TYPED_TEST(LocalRulesTest, MatchingSumsWithoutCloseNeighbourAndNormalisesWithOne) {
  Owned<TypeParam> o(3);
  lineUp(o, 0.5);
  auto nb = flock::neighborhood(o.f, 0);
  EXPECT_SAME_DOUBLE(2.0, nb.matchVec[0]);
  EXPECT_SAME_DOUBLE(0.0, nb.avoidVec[0]);

  lineUp(o, 0.1);
  nb = flock::neighborhood(o.f, 0);
  EXPECT_SAME_DOUBLE(1.0, nb.matchVec[0]);
  EXPECT_NE(nb.avoidVec[0], 0.0);
}

// The squared distance 0.0625 itself is not close; just below it is.
TYPED_TEST(LocalRulesTest, CloseMeansStrictlyBelowCrowdDistance) {
  Owned<TypeParam> o(3);
  lineUp(o, 0.25);
  flock::setNeighbors(o.f, 1);
  auto nb = flock::neighborhood(o.f, 0);
  ASSERT_EQ(o[0].nbrDistSq[0], 0.0625);
  EXPECT_SAME_DOUBLE(0.0, nb.avoidVec[0]);

  lineUp(o, std::nextafter(0.25, 0.0));
  nb = flock::neighborhood(o.f, 0);
  EXPECT_LT(nb.avoidVec[0], 0.0);
}

// One close neighbour on +x: the push is -(delta + r * delta) with r = float(prefdist) / dist.
TYPED_TEST(LocalRulesTest, SeparationUsesSinglePrecisionPrefdist) {
  Owned<TypeParam> o(3);
  lineUp(o, 0.125);
  flock::setNeighbors(o.f, 1);
  flock::setPrefdist(o.f, 0.1);
  const auto nb = flock::neighborhood(o.f, 0);
  const double r = static_cast<double>(0.1f) / 0.125;
  EXPECT_SAME_DOUBLE((0.0 - 0.125) - r * 0.125, nb.avoidVec[0]);
  EXPECT_NE((0.0 - 0.125) - (0.1 / 0.125) * 0.125, nb.avoidVec[0]);
}

// A neighbour exactly on boid 0 counts as close but pushes nothing: it halves the mean push
// of the other close neighbour.
TYPED_TEST(LocalRulesTest, CoincidentNeighbourThinsTheMean) {
  Owned<TypeParam> o(3);
  lineUp(o, 0.125);
  flock::setNeighbors(o.f, 1);
  const double alone = flock::neighborhood(o.f, 0).avoidVec[0];

  place(o[2], {0, 0, 0}, {1, 0, 0});
  flock::setNeighbors(o.f, 2);
  const auto nb = flock::neighborhood(o.f, 0);
  ASSERT_EQ(o[0].nbrIndex[0], 2);
  EXPECT_SAME_DOUBLE(alone / 2.0, nb.avoidVec[0]);
  for (int a = 1; a < TypeParam::D; ++a) EXPECT_SAME_DOUBLE(0.0, nb.avoidVec[a]);
}

TYPED_TEST(LocalRulesTest, AccelOfOneHundredKeepsTheSpeed) {
  Owned<TypeParam> o(9, 5);
  flock::setAccel(o.f, 100.0);
  flock::setNeighbors(o.f, 4);
  for (int j = 0; j < 9; ++j) {
    flock::set_speed(o.f, j, 0.1 + j);
    EXPECT_EQ(flock::neighborhood(o.f, j).candidateSpeed, static_cast<float>(0.1 + j));
  }
}

// The speed factor by (in front, close), heading +y, one neighbour.
TYPED_TEST(LocalRulesTest, SpeedFactorByFrontAndCloseness) {
  const struct {
    double y;
    double factor;
  } cases[] = {
      {0.1, 1000.0},   // in front, close: divided by accel / 100
      {0.5, 0.001},    // in front, far: multiplied
      {-0.1, 0.001},   // behind, close: multiplied
      {-0.5, 1000.0},  // behind, far: divided
  };
  for (const auto& c : cases) {
    Owned<TypeParam> o(2);
    flock::setNeighbors(o.f, 1);
    place(o[0], {0, 0, 0}, {0, 1, 0});
    place(o[1], {0, c.y, 0.01}, {0, 1, 0});  // z above: passes the y-z half of inFront
    flock::set_speed(o.f, 0, 0.2);
    const float s = flock::neighborhood(o.f, 0).candidateSpeed;
    const double expected = c.factor > 1.0 ? 0.2 / 0.001 : 0.2 * 0.001;
    EXPECT_EQ(s, static_cast<float>(expected)) << c.y;
  }
}

}  // namespace
}  // namespace flocktest
