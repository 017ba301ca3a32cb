// Trajectories and long-run checksums against the independent reference in fixtures/.
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "engine_support.hpp"

namespace flocktest {
namespace {

// The generated fixtures write non-finite values with these.
[[maybe_unused]] constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
[[maybe_unused]] constexpr double kInf = std::numeric_limits<double>::infinity();

// A list because parameters differ in width: flyrect takes 2 * D numbers, attractpt takes D, and
// the others read only the first.
struct FixtureParam {
  const char* name;
  std::vector<double> values;
};
// What v means depends on op: set_pos and set_dir use its first D components, set_speed uses v[0]
// alone, and set_speedinv ignores it.
struct FixtureEdit {
  const char* op;
  int32_t index;
  double v[3];
};
// The vectors have room for three dimensions; a planar case compares only the first two
// components. The neighbour arrays are indexed up to flock::kMaxNeighbors, so that constant must
// not exceed 4.
struct FixtureBoid {
  double prevPos[3], pos[3], prevDir[3], dir[3], boidSpeed;
  int32_t nbrIndex[4];
  double nbrDistSq[4];
};
struct FixtureCase {
  const char* name;
  int dim;
  bool matrix;
  int32_t number;
  uint32_t seed;
  std::vector<FixtureParam> params;
  std::vector<FixtureEdit> edits;
  int steps;
  double centerPt[3];
  std::vector<FixtureBoid> boids;
};
struct FixtureChecksum {
  const char* name;
  int dim;
  int32_t number;
  uint32_t seed;
  int steps;
  uint64_t hash;
};

#include "fixtures/trajectories.inc"

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// FixtureCase.
void PrintTo(const FixtureCase& c, std::ostream* os) {
  *os << c.name;
}
void PrintTo(const FixtureChecksum& c, std::ostream* os) {
  *os << c.name;
}

template <class Fl>
void applyParam(typename Fl::F& f, const FixtureParam& p) {
  using F = typename Fl::F;
  const std::string name = p.name;
  const double v = p.values.empty() ? 0.0 : p.values[0];
  if (name == "neighbors") {
    // The list variant takes a whole count, so the cast drops any fraction (2.9 becomes 2); the
    // matrix variant is handed the double itself.
    if constexpr (Fl::kList) {
      flock::setNeighbors(f, static_cast<int32_t>(v));
    } else {
      flock::setNeighbors(f, v);
    }
  } else if (name == "flyrect") {
    // Checked before the raw copy below, which reads sizeof r bytes: 4 values for a planar flock,
    // 6 for a spatial one. The values must be in the memory order of the flyrect members.
    ASSERT_EQ(p.values.size(), 2u * Fl::D);
    decltype(f.flyrect) r{};
    std::memcpy(&r, p.values.data(), sizeof r);
    flock::setFlyrect(f, r);
  } else if (name == "attractpt") {
    ASSERT_EQ(p.values.size(), static_cast<size_t>(Fl::D));
    double pt[Fl::D];
    std::memcpy(pt, p.values.data(), sizeof pt);
    flock::setAttractpt(f, pt);
  } else {
    // The pointer type picks each setter's instantiation for F, so only setters of the form
    // void(F&, double) fit in this table.
    const struct {
      const char* name;
      void (*set)(F&, double);
    } setters[] = {
        {"minspeed", flock::setMinspeed}, {"maxspeed", flock::setMaxspeed},
        {"center", flock::setCenter},     {"attract", flock::setAttract},
        {"match", flock::setMatch},       {"avoid", flock::setAvoid},
        {"repel", flock::setRepel},       {"edgedist", flock::setEdgedist},
        {"speed", flock::setSpeed},       {"inertia", flock::setInertia},
        {"accel", flock::setAccel},       {"prefdist", flock::setPrefdist},
    };
    for (const auto& s : setters) {
      if (name == s.name) return s.set(f, v);
    }
    FAIL() << "unknown parameter " << name;
  }
}

template <class Fl>
void applyEdit(typename Fl::F& f, const FixtureEdit& e) {
  const std::string op = e.op;
  double v[Fl::D];
  std::memcpy(v, e.v, sizeof v);
  if (op == "set_pos") {
    flock::set_pos(f, e.index, v);
  } else if (op == "set_dir") {
    flock::set_dir(f, e.index, v);
  } else if (op == "set_speed") {
    flock::set_speed(f, e.index, e.v[0]);
  } else if (op == "set_speedinv") {
    flock::set_speedinv(f, e.index);
  } else {
    FAIL() << "unknown edit " << op;
  }
}

void expectSame(double expected, double actual, const char* what, int i, int k) {
  if (std::isnan(expected)) {
    EXPECT_TRUE(std::isnan(actual)) << what << " boid " << i << " [" << k << "]";
  } else {
    EXPECT_SAME_DOUBLE(expected, actual) << " " << what << " boid " << i << " [" << k << "]";
  }
}

// The order is part of the fixture: parameters are set before the reset, which continues with the
// generator already handed to creation, and edits follow it to alter the state the first step
// starts from.
template <class Fl>
void runCase(const FixtureCase& c) {
  Owned<Fl> o(c.number, c.seed);
  for (const auto& p : c.params) applyParam<Fl>(o.f, p);
  flock::flockReset(o.f, o.rng);
  for (const auto& e : c.edits) applyEdit<Fl>(o.f, e);
  for (int s = 0; s < c.steps; ++s) flock::flockStep(o.f);

  // Fatal, because the loop below indexes c.boids by the flock's own count.
  ASSERT_EQ(o.f.number, static_cast<int32_t>(c.boids.size()));
  for (int a = 0; a < Fl::D; ++a) expectSame(c.centerPt[a], o.f.centerPt[a], "centerPt", -1, a);
  for (int i = 0; i < o.f.number; ++i) {
    const auto& want = c.boids[i];
    const auto& got = o[i];
    for (int a = 0; a < Fl::D; ++a) {
      expectSame(want.prevPos[a], got.prevPos[a], "prevPos", i, a);
      expectSame(want.pos[a], got.pos[a], "pos", i, a);
      expectSame(want.prevDir[a], got.prevDir[a], "prevDir", i, a);
      expectSame(want.dir[a], got.dir[a], "dir", i, a);
    }
    expectSame(want.boidSpeed, got.boidSpeed, "boidSpeed", i, 0);
    // Compares every slot, including those past the neighbors setting, so values left over in
    // unused slots must match too.
    for (int k = 0; k < flock::kMaxNeighbors; ++k) {
      EXPECT_EQ(want.nbrIndex[k], got.nbrIndex[k]) << "nbrIndex boid " << i << " [" << k << "]";
      expectSame(want.nbrDistSq[k], got.nbrDistSq[k], "nbrDistSq", i, k);
    }
  }
}

class Trajectory : public ::testing::TestWithParam<FixtureCase> {};

TEST_P(Trajectory, MatchesTheReferenceBitForBit) {
  const FixtureCase& c = GetParam();
  if (c.dim == 3) {
    c.matrix ? runCase<SpatialMatrix>(c) : runCase<Spatial>(c);
  } else {
    c.matrix ? runCase<PlanarMatrix>(c) : runCase<Planar>(c);
  }
}

INSTANTIATE_TEST_SUITE_P(Reference, Trajectory, ::testing::ValuesIn(kFixtureCases),
                         [](const auto& info) { return std::string(info.param.name); });

// FNV-1a over the bytes of every boid's pos, dir and boidSpeed, as the reference hashes them.
template <class F>
uint64_t stateHash(const F& f) {
  // The dimension comes from the array's extent, since F is the bare record type.
  constexpr int D = sizeof f.centerPt / sizeof f.centerPt[0];
  uint64_t h = 0xCBF29CE484222325ull;
  // Bytes go in as they lie in memory, so the hash depends on the machine's byte order, and a
  // single changed bit in a state value matters.
  auto mix = [&h](double x) {
    unsigned char bytes[sizeof x];
    std::memcpy(bytes, &x, sizeof x);
    for (unsigned char byte : bytes) h = (h ^ byte) * 0x100000001B3ull;
  };
  for (int i = 0; i < f.number; ++i) {
    // The order is fixed by the pinned hashes: all of pos, then all of dir, then the speed, which
    // makes 7 doubles per spatial boid and 5 per planar one.
    for (int a = 0; a < D; ++a) mix(f.boids[i].pos[a]);
    for (int a = 0; a < D; ++a) mix(f.boids[i].dir[a]);
    mix(f.boids[i].boidSpeed);
  }
  return h;
}

// Sets no parameters and makes no edits, so the hash also depends on the defaults that creation
// leaves.
template <class Fl>
uint64_t longRun(const FixtureChecksum& c) {
  Owned<Fl> o(c.number, c.seed);
  flock::flockReset(o.f, o.rng);
  for (int s = 0; s < c.steps; ++s) flock::flockStep(o.f);
  return stateHash(o.f);
}

class LongRun : public ::testing::TestWithParam<FixtureChecksum> {};

TEST_P(LongRun, ChecksumIsPinned) {
  const FixtureChecksum& c = GetParam();
  // Only the list variants are run here; the matrix variants are covered by the trajectories.
  const uint64_t h = c.dim == 3 ? longRun<Spatial>(c) : longRun<Planar>(c);
  EXPECT_EQ(h, c.hash) << std::hex << "got 0x" << h;
}

INSTANTIATE_TEST_SUITE_P(Reference, LongRun, ::testing::ValuesIn(kFixtureChecksums),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace flocktest
