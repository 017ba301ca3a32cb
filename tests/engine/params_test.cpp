// Defaults, setter rules, count rules and the per-boid edits.
#include <cmath>
#include <cstring>
#include <limits>
#include <type_traits>
#include <utility>

#include "engine_support.hpp"

namespace flocktest {
namespace {

// Checks the rules by which flock parameters and single boids take new values: what is kept, what
// is limited and what a fresh or re-initialised flock holds. The typed tests run once per flavour
// in AllFlavours, while rules that differ between the list and matrix variants have plain tests
// with their own tables. Most tests build an Owned flock, call a setter or edit, then read the
// field back. Tables of single-value rules go through expectRule, and expectDefaults serves both
// creation and init.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Each row sets `in` and expects `stored` in the field; doubles compare bitwise.
template <class F, class In, class Out, size_t N>
void expectRule(F& f, void (*set)(F&, In), Out F::*field, const std::pair<In, Out> (&rows)[N]) {
  // The rows share one flock and run in order, so each setter call overwrites what the row before
  // it stored.
  for (const auto& [in, stored] : rows) {
    set(f, in);
    // Out decides the comparison, since In may differ from it: the matrix neighbour rule takes a
    // double and stores an int32_t. Only a floating-point field needs the bitwise check, which
    // tells -0.0 from 0.0 and lets NaN match itself.
    if constexpr (std::is_floating_point_v<Out>) {
      EXPECT_SAME_DOUBLE(stored, f.*field) << in;
    } else {
      EXPECT_EQ(f.*field, stored) << in;
    }
  }
}

template <class Fl>
class ParamsTest : public ::testing::Test {};
TYPED_TEST_SUITE(ParamsTest, AllFlavours);

// Holds only what both creation and flockInit set. Mode, number, the centre and the angle factors
// are left to the callers, because flockInit keeps some of them.
template <class F>
void expectDefaults(const F& f) {
  EXPECT_EQ(f.neighbors, 2);
  EXPECT_EQ(f.minspeed, 0.15);
  EXPECT_EQ(f.maxspeed, 0.25);
  EXPECT_EQ(f.center, 0.25);
  EXPECT_EQ(f.attract, 0.3);
  EXPECT_EQ(f.match, 0.1);
  EXPECT_EQ(f.avoid, 0.1);
  EXPECT_EQ(f.repel, 0.5);
  EXPECT_EQ(f.edgedist, 0.5);
  EXPECT_EQ(f.speed, 0.1);
  EXPECT_EQ(f.inertia, 0.2);
  EXPECT_EQ(f.accel, 0.1);
  EXPECT_EQ(f.prefdist, 0.25);
  // This is the square of the default prefdist, 0.25 * 0.25, but a field of its own that
  // setPrefdist does not update.
  EXPECT_EQ(f.crowdDistSq, 0.0625);
  EXPECT_EQ(f.flyrect.left, -1.0);
  EXPECT_EQ(f.flyrect.right, 1.0);
  EXPECT_EQ(f.flyrect.top, 1.0);
  EXPECT_EQ(f.flyrect.bottom, -1.0);
  // Planar flocks have no front or back, so the check is made at compile time and the branch is
  // dropped for them.
  if constexpr (requires { f.flyrect.front; }) {
    EXPECT_EQ(f.flyrect.front, 1.0);
    EXPECT_EQ(f.flyrect.back, -1.0);
  }
  for (double a : f.attractpt) EXPECT_EQ(a, 0.0);
}

TYPED_TEST(ParamsTest, CreationSetsDefaultsAndAngleFactors) {
  Owned<TypeParam> o(5);
  expectDefaults(o.f);
  EXPECT_EQ(o.f.mode, 0);
  EXPECT_EQ(o.f.number, 5);
  EXPECT_EQ(o.f.degToRad, 0.017453292519943295);
  EXPECT_EQ(o.f.radToDeg, 57.29577951308232);
  for (double c : o.f.centerPt) EXPECT_EQ(c, 0.0);
}

TYPED_TEST(ParamsTest, InitRestoresEveryDefaultButLeavesModeCentreAndFactors) {
  Owned<TypeParam> o(30);
  auto& f = o.f;
  flock::setMode(f, 2);
  flock::setNeighbors(f, 1);
  // 9.0 differs from every default, so a field that init failed to restore would show up in
  // expectDefaults.
  for (auto setter : {flock::setMinspeed<TypeParam::D, typename TypeParam::V>,
                      flock::setMaxspeed<TypeParam::D, typename TypeParam::V>,
                      flock::setCenter<TypeParam::D, typename TypeParam::V>,
                      flock::setAttract<TypeParam::D, typename TypeParam::V>,
                      flock::setMatch<TypeParam::D, typename TypeParam::V>,
                      flock::setAvoid<TypeParam::D, typename TypeParam::V>,
                      flock::setRepel<TypeParam::D, typename TypeParam::V>,
                      flock::setEdgedist<TypeParam::D, typename TypeParam::V>,
                      flock::setSpeed<TypeParam::D, typename TypeParam::V>,
                      flock::setInertia<TypeParam::D, typename TypeParam::V>,
                      flock::setAccel<TypeParam::D, typename TypeParam::V>,
                      flock::setPrefdist<TypeParam::D, typename TypeParam::V>}) {
    setter(f, 9.0);
  }
  // These are written directly, without a setter. One changed element of the rectangle and of the
  // point is enough to show that init rewrites them.
  f.crowdDistSq = 4.0;
  f.flyrect.left = 7.0;
  f.attractpt[0] = 7.0;
  flock::flockStep(f);
  double centre[TypeParam::D];
  // Copied after the step, so the later memcmp compares with the centre as it stood just before
  // flockInit.
  std::memcpy(centre, f.centerPt, sizeof centre);

  ASSERT_TRUE(flock::flockInit(f, o.heap.alloc(), o.rng));
  expectDefaults(f);
  EXPECT_EQ(f.mode, 2);
  EXPECT_EQ(std::memcmp(centre, f.centerPt, sizeof centre), 0);
  EXPECT_EQ(f.degToRad, 0.017453292519943295);
  EXPECT_EQ(f.number, TypeParam::kList ? 30 : 12);  // the matrix variant makes 12 anew
  // A new boid starts at 0.2, so the 30 boids the list variant keeps must have been seeded again
  // too.
  for (int i = 0; i < f.number; ++i) EXPECT_EQ(f.boids[i].boidSpeed, 0.2) << i;
}

// Setters whose rule keeps every value as given, NaN and infinities included.
TYPED_TEST(ParamsTest, PlainSettersStoreUnchanged) {
  using D = std::integral_constant<int, TypeParam::D>;
  using F = typename TypeParam::F;
  struct Row {
    void (*set)(F&, double);
    double F::*field;
  };
  // Minspeed and inertia are absent because their setters replace some values; each has its own
  // test.
  const Row rows[] = {
      {flock::setMaxspeed<D::value, typename TypeParam::V>, &F::maxspeed},
      {flock::setCenter<D::value, typename TypeParam::V>, &F::center},
      {flock::setAttract<D::value, typename TypeParam::V>, &F::attract},
      {flock::setMatch<D::value, typename TypeParam::V>, &F::match},
      {flock::setAvoid<D::value, typename TypeParam::V>, &F::avoid},
      {flock::setRepel<D::value, typename TypeParam::V>, &F::repel},
      {flock::setEdgedist<D::value, typename TypeParam::V>, &F::edgedist},
      {flock::setSpeed<D::value, typename TypeParam::V>, &F::speed},
      {flock::setAccel<D::value, typename TypeParam::V>, &F::accel},
      {flock::setPrefdist<D::value, typename TypeParam::V>, &F::prefdist},
  };
  Owned<TypeParam> o(3);
  for (const Row& row : rows) {
    for (double v : {-3.5, 0.0, -0.0, 1e300, kInf, kNaN}) {
      row.set(o.f, v);
      EXPECT_SAME_DOUBLE(v, o.f.*row.field);
    }
  }
}

TYPED_TEST(ParamsTest, MinspeedRule) {
  using F = typename TypeParam::F;
  Owned<TypeParam> o(3);
  flock::setMaxspeed(o.f, 0.1);  // a minspeed above maxspeed is still kept
  // Only a value that compares greater than 1e-6 is kept. NaN fails that comparison and gets the
  // floor, while 1.0000001e-6 just passes.
  const std::pair<double, double> rows[] = {
      {0.0, 1e-6},   {-5.0, 1e-6}, {1e-6, 1e-6}, {kNaN, 1e-6},
      {-kInf, 1e-6}, {0.3, 0.3},   {kInf, kInf}, {1.0000001e-6, 1.0000001e-6}};
  expectRule(o.f, flock::setMinspeed<TypeParam::D, typename TypeParam::V>, &F::minspeed, rows);
}

TYPED_TEST(ParamsTest, InertiaRule) {
  using F = typename TypeParam::F;
  Owned<TypeParam> o(3);
  // Only zero is replaced, with either sign. Negative and tiny values stay, and so does NaN, which
  // equals nothing.
  const std::pair<double, double> rows[] = {{0.0, 1e-6},  {-0.0, 1e-6},     {-2.0, -2.0},
                                            {-0.5, -0.5}, {1e-300, 1e-300}, {kNaN, kNaN}};
  expectRule(o.f, flock::setInertia<TypeParam::D, typename TypeParam::V>, &F::inertia, rows);
}

TYPED_TEST(ParamsTest, PrefdistLeavesCrowdDistance) {
  Owned<TypeParam> o(3);
  flock::setPrefdist(o.f, 1.0);
  EXPECT_EQ(o.f.crowdDistSq, 0.0625);
}

TYPED_TEST(ParamsTest, FlyrectAndAttractptStoredInStorageOrder) {
  Owned<TypeParam> o(3);
  decltype(o.f.flyrect) r{};
  double* fields = &r.left;
  // Every field gets a different value, 10 to 13 in the plane and 10 to 15 in space, so two
  // swapped fields would be noticed.
  for (int k = 0; k < 2 * TypeParam::D; ++k) fields[k] = 10.0 + k;
  // A NaN edge must survive as well, which is why the rectangles are compared by bytes and not
  // with ==.
  r.right = kNaN;
  flock::setFlyrect(o.f, r);
  EXPECT_EQ(std::memcmp(&o.f.flyrect, &r, sizeof r), 0);
  double p[TypeParam::D];
  for (int a = 0; a < TypeParam::D; ++a) p[a] = -1.5 * (a + 1);
  flock::setAttractpt(o.f, p);
  EXPECT_EQ(std::memcmp(o.f.attractpt, p, sizeof p), 0);
}

TEST(ListVariantRules, Neighbors) {
  using F = Spatial::F;
  Owned<Spatial> o(3);
  // The limit works from above only: 9 becomes 4, while zero and negative counts are stored as
  // given.
  const std::pair<int32_t, int32_t> rows[] = {
      {9, 4}, {4, 4}, {3, 3}, {1, 1}, {0, 0}, {-1, -1}, {INT32_MIN, INT32_MIN}};
  expectRule(o.f, flock::setNeighbors<3>, &F::neighbors, rows);
}

TEST(MatrixVariantRules, NeighborsLimitedThenTruncated) {
  using F = PlanarMatrix::F;
  Owned<PlanarMatrix> o(3);
  // The limit comes before the truncation: 7.5 is cut to 4, but 3.7 is under the limit and
  // truncates to 3. NaN ends at the limit, and negatives truncate towards zero, so -2.9 gives -2.
  const std::pair<double, int32_t> rows[] = {
      {3.7, 3},          {7.5, 4},  {7.0, 4},  {4.0, 4},   {kNaN, 4},  {kInf, 4},
      {2.9, 2},          {0.99, 0}, {-0.5, 0}, {-3.0, -3}, {-2.9, -2}, {-1e300, INT32_MIN},
      {-kInf, INT32_MIN}};
  expectRule(o.f, flock::setNeighbors<2, flock::StdMaths>, &F::neighbors, rows);
}

TEST(ListVariantRules, ModeClampedToTheThreeLayouts) {
  using F = Planar::F;
  Owned<Planar> o(3);
  // The clamp must precede the narrowing to int16_t: INT32_MAX narrowed first would be -1 and end
  // at 0 instead of 2.
  const std::pair<int32_t, int16_t> rows[] = {{7, 2},  {2, 2},         {1, 1},        {0, 0},
                                              {-1, 0}, {INT32_MIN, 0}, {INT32_MAX, 2}};
  expectRule(o.f, flock::setMode<2>, &F::mode, rows);
}

TEST(ListVariantRules, CreationModeFollowsTheRule) {
  const struct { int mode, stored; } rows[] = {{1, 1}, {0, 0}, {9, 2}, {-4, 0}};
  for (const auto& r : rows) {
    HeapAllocator heap;
    CRandSource rng;
    flock::Flock<ListVariant> f{};
    ASSERT_TRUE(flock::flockCreate(f, 20, r.mode, heap.alloc(), rng));
    EXPECT_EQ(f.mode, r.stored);
    EXPECT_EQ(f.number, 20);
    flock::flockFree(f, heap.alloc());
  }
}

TEST(MatrixVariantRules, ModeStoredAsGiven) {
  using F = SpatialMatrix::F;
  Owned<SpatialMatrix> o(3);
  // No clamp here, so 5 stays 5 where the list variant would store 2. The rows stay within what
  // int8_t can hold.
  const std::pair<int32_t, int8_t> rows[] = {{5, 5}, {0, 0}, {2, 2}, {-3, -3}, {127, 127}};
  expectRule(o.f, flock::setMode<3, flock::StdMaths>, &F::mode, rows);
}

TEST(CountRules, ListVariant) {
  // Counts of zero or less pass through, and only the top is capped. The limited flag is set just
  // when the cap changes the count: 32767 is not limited, 32768 is.
  const struct {
    int32_t in, count;
    bool limited;
  } rows[] = {{0, 0, false},        {-4, -4, false},         {INT32_MIN, INT32_MIN, false},
              {1, 1, false},        {5, 5, false},           {32767, 32767, false},
              {32768, 32767, true}, {INT32_MAX, 32767, true}};
  for (const auto& r : rows) {
    EXPECT_EQ(flock::numberRule<ListVariant>(r.in), r.count) << r.in;
    EXPECT_EQ(flock::listNumberLimited(r.in), r.limited) << r.in;
  }
}

TEST(CountRules, MatrixVariant) {
  // The opposite of the list rule: anything below 1 becomes 1, and 40000 passes uncapped.
  const struct {
    int32_t in, count;
  } rows[] = {{0, 1}, {-4, 1}, {INT32_MIN, 1}, {1, 1}, {100, 100}, {40000, 40000}};
  for (const auto& r : rows) EXPECT_EQ(flock::numberRule<MatrixV>(r.in), r.count) << r.in;
}

// ---- Per-boid edits ---------------------------------------------------------------------

template <class Fl>
class EditTest : public ::testing::Test {};
TYPED_TEST_SUITE(EditTest, AllFlavours);

// Each edit lands on the clamped index, changes only its fields, and leaves every other boid.
TYPED_TEST(EditTest, IndexIsClampedIntoTheFlock) {
  const struct {
    int32_t index, edited;
  } rows[] = {{-3, 0}, {0, 0}, {5, 5}, {11, 11}, {12, 11}, {1000, 11}, {INT32_MIN, 0}};
  for (const auto& r : rows) {
    // A new flock for each row, so an earlier edit cannot hide a wrong index in a later one.
    Owned<TypeParam> o(12);
    typename TypeParam::Boid before[12];
    std::memcpy(before, o.f.boids, sizeof before);
    double p[TypeParam::D];
    for (int a = 0; a < TypeParam::D; ++a) p[a] = 4.0 + a;
    flock::set_pos(o.f, r.index, p);
    for (int i = 0; i < 12; ++i) {
      if (i == r.edited) {
        EXPECT_EQ(std::memcmp(o[i].pos, p, sizeof p), 0);
        EXPECT_EQ(std::memcmp(o[i].prevPos, p, sizeof p), 0);
        EXPECT_EQ(std::memcmp(o[i].dir, before[i].dir, sizeof p), 0);
      } else {
        // Whole boids are compared here, so a stray write to any field of a neighbour fails.
        EXPECT_EQ(std::memcmp(&o[i], &before[i], sizeof before[i]), 0) << r.index << " " << i;
      }
    }
  }
}

TYPED_TEST(EditTest, DirIsStoredWithoutNormalising) {
  Owned<TypeParam> o(12);
  double d[TypeParam::D] = {};
  // Length 2 on purpose: a normalising setter would store 1 instead.
  d[TypeParam::D - 1] = 2.0;  // (0, 0, 2) or (0, 2)
  flock::set_dir(o.f, 1000, d);
  EXPECT_EQ(std::memcmp(o[11].dir, d, sizeof d), 0);
  EXPECT_EQ(std::memcmp(o[11].prevDir, d, sizeof d), 0);
}

TYPED_TEST(EditTest, SpeedIsNotClampedAndInvertsTwiceBack) {
  Owned<TypeParam> o(4);
  // 7.25 is far above the default maxspeed of 0.25, yet the edit keeps it.
  flock::set_speed(o.f, 2, 7.25);
  EXPECT_EQ(o[2].boidSpeed, 7.25);
  flock::set_speedinv(o.f, 2);
  EXPECT_EQ(o[2].boidSpeed, -7.25);
  flock::set_speedinv(o.f, 2);
  EXPECT_EQ(o[2].boidSpeed, 7.25);
  // Index -9 clamps to boid 0, which was not edited before, so its starting 0.2 turns into -0.2.
  flock::set_speedinv(o.f, -9);
  EXPECT_EQ(o[0].boidSpeed, -0.2);
}

TEST(EmptyListFlock, StepResetAndEditsDoNothing) {
  Owned<Spatial> o(0);
  EXPECT_EQ(o.f.number, 0);
  EXPECT_EQ(o.f.boids, nullptr);
  EXPECT_EQ(o.heap.liveBlocks, 0);
  // The bytes of the flock object itself are compared, so a change to any parameter, the centre,
  // the count or the boid pointer is caught.
  unsigned char before[sizeof o.f];
  std::memcpy(before, &o.f, sizeof before);
  flock::flockStep(o.f);
  flock::flockReset(o.f, o.rng);
  flock::set_speed(o.f, 0, 1.0);
  flock::set_speedinv(o.f, 0);
  flock::set_pos(o.f, 0, {1.0, 2.0, 3.0});
  flock::set_dir(o.f, 0, {1.0, 2.0, 3.0});
  EXPECT_EQ(std::memcmp(before, &o.f, sizeof before), 0);
  // The generator lies outside the compared bytes, so its state is checked separately.
  EXPECT_EQ(o.rng.g.next, 1u);  // no draws either
}

}  // namespace
}  // namespace flocktest
