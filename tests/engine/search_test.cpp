// The tree search against the scan: the scan's slots characterised, then whole steps run
// both ways and compared bit for bit over a table of flocks and over random ones.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "engine_support.hpp"
#include "scenes.hpp"

namespace flocktest {
namespace {

using flock::NeighborMethod;
using P3 = std::array<double, 3>;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// A repeatable value in [0, 1) for boid i, axis a (splitmix64).
double hashUnit(uint64_t i, uint64_t a) {
  uint64_t z = i * 3 + a + 0x9E3779B97F4A7C15ull;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  z ^= z >> 31;
  return static_cast<double>(z >> 11) * 0x1p-53;
}
P3 scatter(int32_t i, double centre, double half) {
  return {centre + (2 * hashUnit(i, 0) - 1) * half, centre + (2 * hashUnit(i, 1) - 1) * half,
          centre + (2 * hashUnit(i, 2) - 1) * half};
}

template <class F>
void setPosition(F& f, int32_t i, const P3& p) {
  constexpr int D = sizeof f.centerPt / sizeof f.centerPt[0];
  double v[D];
  for (int a = 0; a < D; ++a) v[a] = p[a];
  flock::set_pos(f, i, v);
}

// Unfilled slots carry indices over: give every boid distinct old indices to carry.
template <class F>
void scrambleSlots(F& f) {
  for (int32_t i = 0; i < f.number; ++i) {
    for (int k = 0; k < flock::kMaxNeighbors; ++k) {
      f.boids[i].nbrIndex[k] =
          static_cast<decltype(+f.boids[i].nbrIndex[k])>((i * 5 + k * 3 + 1) % f.number);
      f.boids[i].nbrDistSq[k] = -1.0 - k;
    }
  }
}

template <class F>
void setNeighborCount(F& f, int n) {
  if constexpr (std::is_same_v<decltype(f.mode), int16_t>) {
    flock::setNeighbors(f, static_cast<int32_t>(n));
  } else {
    flock::setNeighbors(f, static_cast<double>(n));
  }
}

// Every field of every boid and the centre, bitwise; names the first difference.
template <class F>
::testing::AssertionResult sameFlock(const F& want, const F& got) {
  constexpr int D = sizeof want.centerPt / sizeof want.centerPt[0];
  std::ostringstream diff;
  auto same = [&](double a, double b, const char* what, int32_t i, int k) {
    if (bits(a) == bits(b)) return true;
    diff << what << " of boid " << i << " [" << k << "]: " << std::hexfloat << a << " vs " << b;
    return false;
  };
  for (int a = 0; a < D; ++a) {
    if (!same(want.centerPt[a], got.centerPt[a], "centerPt", -1, a)) {
      return ::testing::AssertionFailure() << diff.str();
    }
  }
  for (int32_t i = 0; i < want.number; ++i) {
    const auto& w = want.boids[i];
    const auto& g = got.boids[i];
    bool ok = true;
    for (int a = 0; a < D && ok; ++a) {
      ok = same(w.prevPos[a], g.prevPos[a], "prevPos", i, a) &&
           same(w.pos[a], g.pos[a], "pos", i, a) &&
           same(w.prevDir[a], g.prevDir[a], "prevDir", i, a) &&
           same(w.dir[a], g.dir[a], "dir", i, a);
    }
    ok = ok && same(w.boidSpeed, g.boidSpeed, "boidSpeed", i, 0);
    for (int k = 0; k < flock::kMaxNeighbors && ok; ++k) {
      ok = same(w.nbrDistSq[k], g.nbrDistSq[k], "nbrDistSq", i, k);
      if (ok && w.nbrIndex[k] != g.nbrIndex[k]) {
        diff << "nbrIndex of boid " << i << " [" << k << "]: " << w.nbrIndex[k] << " vs "
             << g.nbrIndex[k];
        ok = false;
      }
    }
    if (!ok) return ::testing::AssertionFailure() << diff.str();
  }
  return ::testing::AssertionSuccess();
}

// Parameters, centre and every boid of `from`, into `to`'s own array of the same count.
template <class F>
void copyFlock(const F& from, F& to) {
  ASSERT_EQ(from.number, to.number);
  auto* boids = to.boids;
  to = from;
  to.boids = boids;
  std::memcpy(boids, from.boids, static_cast<size_t>(from.number) * sizeof *boids);
}

// A copy of a flock that steps in parts on a pool of workers, by one method.
template <class Fl>
struct InParts {
  Owned<Fl> copy;
  NeighborMethod method;
  int workers;

  InParts(const typename Fl::F& from, NeighborMethod m, int w)
      : copy(from.number), method(m), workers(w) {
    copyFlock(from, copy.f);
    EXPECT_TRUE(flock::flockSetWorkers(copy.f, w, copy.heap.alloc()));
  }
  void step() { flock::flockStepWith(copy.f, method, flock::Simd::best, workersOf(workers)); }
};

// Runs `steps` steps on copies of ref's flock, by the scan, by the tree and by the grid with
// the widest distances (AVX2 where the processor has it), with SSE2 and with scalar ones, by
// flockStep, and by the tree, the grid and flockStep in parts on 1, 2, 3 and 7 workers,
// comparing them after each. Gives whether the tree served the first step.
template <class Fl>
bool expectSameSteps(Owned<Fl>& ref, int steps) {
  Owned<Fl> tree(ref.f.number), scalar(ref.f.number), bySize(ref.f.number);
  Owned<Fl> grid(ref.f.number), gridScalar(ref.f.number);
  Owned<Fl> treeSse2(ref.f.number), gridSse2(ref.f.number);
  for (auto* copy : {&tree, &scalar, &bySize, &grid, &gridScalar, &treeSse2, &gridSse2}) {
    copyFlock(ref.f, copy->f);
  }
  std::vector<std::unique_ptr<InParts<Fl>>> inParts;
  for (const int workers : kWorkerCounts) {
    for (const NeighborMethod m :
         {NeighborMethod::tree, NeighborMethod::grid, NeighborMethod::bySize}) {
      inParts.push_back(std::make_unique<InParts<Fl>>(ref.f, m, workers));
    }
  }
  bool treeUsed = false;
  for (int s = 0; s < steps; ++s) {
    flock::flockStepWith(ref.f, NeighborMethod::scan);
    flock::flockStepWith(tree.f, NeighborMethod::tree);
    flock::flockStepWith(treeSse2.f, NeighborMethod::tree, flock::Simd::sse2);
    flock::flockStepWith(scalar.f, NeighborMethod::tree, flock::Simd::scalar);
    flock::flockStepWith(grid.f, NeighborMethod::grid);
    flock::flockStepWith(gridSse2.f, NeighborMethod::grid, flock::Simd::sse2);
    flock::flockStepWith(gridScalar.f, NeighborMethod::grid, flock::Simd::scalar);
    flock::flockStep(bySize.f);
    // The snapshot the step searched is still in prevPos: the same tree comes back.
    if (s == 0) treeUsed = flock::prepareNeighborSearch(tree.f, NeighborMethod::tree).tree;
    EXPECT_TRUE(sameFlock(ref.f, tree.f)) << "tree, step " << s + 1;
    EXPECT_TRUE(sameFlock(ref.f, treeSse2.f)) << "tree with SSE2 distances, step " << s + 1;
    EXPECT_TRUE(sameFlock(ref.f, scalar.f)) << "tree with scalar distances, step " << s + 1;
    EXPECT_TRUE(sameFlock(ref.f, grid.f)) << "grid, step " << s + 1;
    EXPECT_TRUE(sameFlock(ref.f, gridSse2.f)) << "grid with SSE2 distances, step " << s + 1;
    EXPECT_TRUE(sameFlock(ref.f, gridScalar.f)) << "grid with scalar distances, step " << s + 1;
    EXPECT_TRUE(sameFlock(ref.f, bySize.f)) << "flockStep, step " << s + 1;
    for (auto& p : inParts) {
      p->step();
      EXPECT_TRUE(sameFlock(ref.f, p->copy.f)) << "method " << static_cast<int>(p->method) << " on "
                                               << p->workers << " workers, step " << s + 1;
    }
  }
  return treeUsed;
}

// ---- The scan's slots -------------------------------------------------------------------

// What the search relies on: the slots are the first n of the boids below the sentinel in
// (distance, index) order, and with only m of them slot m + t carries the old slot t.
template <class F>
void expectScanSlotsAsCharacterised(F& f, int n) {
  for (int32_t j = 0; j < f.number; ++j) {
    auto& b = f.boids[j];
    const auto before = b;
    std::vector<std::pair<double, int32_t>> candidates;
    for (int32_t i = 0; i < f.number; ++i) {
      const double d = flock::squaredDistance(b.prevPos, f.boids[i].prevPos);
      if (i != j && d < flock::kNeighborSentinel) candidates.push_back({d, i});
    }
    std::sort(candidates.begin(), candidates.end());
    flock::findNeighbors(f, j);
    const int m = std::min<int>(n, static_cast<int>(candidates.size()));
    for (int k = 0; k < flock::kMaxNeighbors; ++k) {
      if (k >= n) {
        EXPECT_EQ(b.nbrIndex[k], before.nbrIndex[k]);
        EXPECT_SAME_DOUBLE(before.nbrDistSq[k], b.nbrDistSq[k]);
      } else if (k < m) {
        EXPECT_EQ(b.nbrIndex[k], candidates[k].second) << "boid " << j << " slot " << k;
        EXPECT_SAME_DOUBLE(candidates[k].first, b.nbrDistSq[k]);
      } else {
        EXPECT_EQ(b.nbrIndex[k], before.nbrIndex[k - m]) << "boid " << j << " slot " << k;
        EXPECT_SAME_DOUBLE(flock::kNeighborSentinel, b.nbrDistSq[k]);
      }
    }
  }
}

template <class Fl>
class ScanSlots : public ::testing::Test {};
TYPED_TEST_SUITE(ScanSlots, AllFlavours);

// Ties on a coarse lattice, boids far apart on either side of the sentinel, NaN and
// infinities, huge coordinates.
TYPED_TEST(ScanSlots, AreTheFirstCandidatesInDistanceThenIndexOrder) {
  std::mt19937 gen(11);
  const double specials[] = {kNaN, kInf, -kInf, 1e300, -1e300, 1e160, 65535.99999237060546875};
  for (int round = 0; round < 40; ++round) {
    Owned<TypeParam> o(1 + static_cast<int32_t>(gen() % 40));
    for (int32_t i = 0; i < o.f.number; ++i) {
      P3 p;
      for (double& x : p) {
        const uint32_t r = gen() % 100;
        x = r < 8 ? specials[r % 7] : static_cast<double>(gen() % 4) * (round % 2 ? 0.5 : 65535.9);
      }
      setPosition(o.f, i, p);
    }
    scrambleSlots(o.f);
    const int n = 1 + round % 4;
    setNeighborCount(o.f, n);
    expectScanSlotsAsCharacterised(o.f, n);
  }
}

// ---- Whole steps, both ways ----------------------------------------------------------------

constexpr double kBeforeSentinel = 65535.9999847412109375;  // its square rounds below
constexpr double kAtSentinel = 65535.99999237060546875;     // its square rounds to it

struct FlockCase {
  const char* name;
  int32_t number;
  P3 (*position)(int32_t i);  // null: the seeded positions
  int warmup;                 // steps by flockStep before the comparison
  double speed;
  bool tree;  // whether the tree can serve this flock
};

// Eight by eight by eight boids an eighth apart.
P3 latticePoint(int32_t i) {
  return P3{(i % 8) * 0.125, (i / 8 % 8) * 0.125, (i / 64) * 0.125};
}

const FlockCase kFlockCases[] = {
    {"uniform", 400, nullptr, 0, 0.1, true},
    {"after200Steps", 300, nullptr, 200, 0.1, true},
    {"clusteredFast", 300, nullptr, 200, 30.0, true},
    {"onePoint", 200,
     [](int32_t) {
       return P3{0.25, -0.5, 0.75};
     },
     0, 0.1, true},
    {"line", 200,
     [](int32_t i) {
       return P3{i * 0.01, i * -0.02, i * 0.005};
     },
     0, 0.1, true},
    {"lattice", 512, latticePoint, 0, 0.1, true},
    {"twoClusters1e6Apart", 300, [](int32_t i) { return scatter(i, i % 2 ? 1e6 : 0.0, 0.5); }, 0,
     0.1, true},
    {"fewAt1e300", 300,
     [](int32_t i) {
       if (i == 7) return P3{1e300, 1e300, 1e300};
       if (i == 100) return P3{1e300, 1e300 * (1 + 0x1p-52), 1e300};
       if (i == 299) return P3{-1e300, 0.5, 0.5};
       return scatter(i, 0.0, 1.0);
     },
     0, 0.1, true},
    {"squaresOverflow", 100,
     [](int32_t i) { return i % 3 ? scatter(i, 0.0, 1.0) : scatter(i, 0.0, 1.7e308); }, 0, 0.1,
     true},
    {"nanAndInfinity", 300,
     [](int32_t i) {
       P3 p = scatter(i, 0.0, 1.0);
       if (i % 17 == 0) p[i % 3] = kNaN;
       if (i % 23 == 0) p[(i + 1) % 3] = kInf;
       if (i % 29 == 0) p[(i + 2) % 3] = -kInf;
       if (i == 31) p = {kInf, kInf, kInf};
       return p;
     },
     0, 0.1, true},
    {"atTheSentinel", 200,
     [](int32_t i) {
       return P3{(i / 2) * (i % 2 ? kBeforeSentinel : kAtSentinel), i % 2 ? 0.0 : 0.5, 0.0};
     },
     0, 0.1, true},
    {"strays", 1200,
     [](int32_t i) { return i % 40 == 9 ? scatter(i, 50.0, 40.0) : scatter(i, 0.0, 1.0); }, 0, 0.1,
     true},
    {"manyOutliers", 400,
     [](int32_t i) { return i % 10 == 3 ? scatter(i, 1e6, 1e5) : scatter(i, 0.0, 1.0); }, 0, 0.1,
     true},
    {"tinyExtent", 200, [](int32_t i) { return scatter(i, 0.0, 1e-250); }, 0, 0.1, true},
    {"subnormalExtent", 200, [](int32_t i) { return scatter(i, 0.0, 1e-320); }, 0, 0.1, true},
    {"wideAndSubnormalAxes", 200,
     [](int32_t i) {
       const P3 u = scatter(i, 0.5, 0.5);
       return P3{u[0] * -1e19 + 3.0 * (1 - u[0]), u[1] * 3e-310, u[2]};
     },
     0, 0.1, true},
    {"slab", 20,  // the cells, rounded up per axis, outgrow their room and are widened
     [](int32_t i) {
       const P3 u = scatter(i, 0.5, 0.5);
       return i < 2 ? P3{i * 1.01, i * 1.01, i * 10.0} : P3{u[0] * 1.01, u[1] * 1.01, u[2] * 10};
     },
     0, 0.1, true},
    {"mostInOneCell", 1000,
     [](int32_t i) { return i % 10 ? scatter(i, 0.3, 1e-9) : scatter(i, 0.0, 1.0); }, 0, 0.1, true},
    {"aThousandDuplicates", 1200,
     [](int32_t i) {
       return i % 6 ? P3{0.1, -0.2, 0.3} : scatter(i, 0.0, 1.0);
     },
     0, 0.1, true},
    {"plane", 600,
     [](int32_t i) {
       P3 p = scatter(i, 0.0, 1.0);
       p[2] = 0.5;
       return p;
     },
     0, 0.1, true},
    {"tiltedPlane", 600,
     [](int32_t i) {
       const P3 u = scatter(i, 0.0, 1.0);
       return P3{u[0], u[1], u[0] * 0.5 - u[1] * 0.25};
     },
     0, 0.1, true},
    {"oneBoid", 1, nullptr, 0, 0.1, true},
    {"twoBoids", 2, nullptr, 0, 0.1, true},
    {"threeBoids", 3, nullptr, 0, 0.1, true},
    {"fiveBoids", 5, nullptr, 0, 0.1, true},
};

// The case's speed, positions and warm-up on a seeded flock.
template <class F>
void setUpCase(F& f, const FlockCase& c) {
  flock::setSpeed(f, c.speed);
  if (c.position != nullptr) {
    for (int32_t i = 0; i < c.number; ++i) setPosition(f, i, c.position(i));
  }
  for (int s = 0; s < c.warmup; ++s) flock::flockStep(f);
}

template <class Fl>
class TreeEquivalence : public ::testing::Test {};
TYPED_TEST_SUITE(TreeEquivalence, AllFlavours);

// The case's flock at every neighbour count, `adjust` applied after its set-up: every method
// steps it alike.
template <class Fl, class Adjust>
void expectSameStepsAtEveryCount(const FlockCase& c, Adjust&& adjust) {
  for (int n = 1; n <= flock::kMaxNeighbors; ++n) {
    SCOPED_TRACE(std::string(c.name) + ", neighbors " + std::to_string(n));
    Owned<Fl> ref(c.number, 7);
    setNeighborCount(ref.f, n);
    setUpCase(ref.f, c);
    scrambleSlots(ref.f);
    adjust(ref.f);
    EXPECT_EQ(expectSameSteps(ref, 3), c.tree);
  }
}

TYPED_TEST(TreeEquivalence, TableOfFlocks) {
  for (const FlockCase& c : kFlockCases) expectSameStepsAtEveryCount<TypeParam>(c, [](auto&) {});
}

// An empty slot holds the sentinel, and a crowding distance beyond it counts that slot as
// close (its carried index's boid pushes): the rules must read the sentinel there, not the
// search's own mark of an empty slot. Four finite boids give every lane of a group of four
// an empty slot; boids a sentinel apart, some lanes.
TYPED_TEST(TreeEquivalence, EmptySlotsAreCloseUnderACrowdingDistanceBeyondTheSentinel) {
  const FlockCase cases[] = {
      {"fourFinite", 7,
       [](int32_t i) {
         return i < 4 ? scatter(i, 0.0, 1.0) : P3{kNaN, 0.0, 0.0};
       },
       0, 0.1, true},
      {"atTheSentinel", 200,
       [](int32_t i) {
         return P3{(i / 2) * (i % 2 ? kBeforeSentinel : kAtSentinel), i % 2 ? 0.0 : 0.5, 0.0};
       },
       0, 0.1, true},
  };
  for (const FlockCase& c : cases) {
    expectSameStepsAtEveryCount<TypeParam>(
        c, [](auto& f) { f.crowdDistSq = 2.0 * flock::kNeighborSentinel; });
  }
}

// Random flocks: lattices, clusters and scatters at random scales, some squeezed along an
// axis, with a sprinkling of coincident, non-finite and huge positions.
TYPED_TEST(TreeEquivalence, RandomFlocks) {
  std::mt19937 gen(20240607u + TypeParam::D * 2 + TypeParam::kList);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  for (int round = 0; round < 500; ++round) {
    const int32_t number = 1 + static_cast<int32_t>(std::pow(700.0, unit(gen)));
    const double scale = std::pow(10.0, unit(gen) * 9 - 4);
    const int layout = static_cast<int>(gen() % 3);
    const int clusters = 1 + static_cast<int>(gen() % 5);
    const double special = unit(gen) < 0.3 ? 0.02 : 0.0;
    // Now and then one axis squeezed, as far as subnormal spreads.
    P3 stretch = {1.0, 1.0, 1.0};
    if (unit(gen) < 0.3) stretch[gen() % 3] = std::pow(10.0, -330 * unit(gen));
    Owned<TypeParam> ref(number, gen());
    std::vector<P3> centres;
    for (int k = 0; k < clusters; ++k) {
      centres.push_back({unit(gen) * scale * 50, unit(gen) * scale * 50, unit(gen) * scale * 50});
    }
    std::normal_distribution<double> normal(0.0, scale);
    for (int32_t i = 0; i < number; ++i) {
      P3 p;
      const P3& centre = centres[static_cast<size_t>(i) % centres.size()];
      for (int a = 0; a < 3; ++a) {
        if (layout == 0) p[a] = std::floor(unit(gen) * 6) * scale;  // many exact ties
        if (layout == 1) p[a] = centre[a] + normal(gen);
        if (layout == 2) p[a] = (unit(gen) * 2 - 1) * scale;
        p[a] *= stretch[a];
      }
      if (unit(gen) < special) {
        const double odd[] = {kNaN, kInf, -kInf, 1e300, -1e200, p[0]};
        p[gen() % 3] = odd[gen() % 6];
      }
      setPosition(ref.f, i, p);
    }
    setNeighborCount(ref.f, 1 + static_cast<int>(gen() % 4));
    flock::setSpeed(ref.f, scale * 100 * unit(gen));
    scrambleSlots(ref.f);
    SCOPED_TRACE("round " + std::to_string(round) + ", " + std::to_string(number) + " boids");
    expectSameSteps(ref, 2);
  }
}

// The clustered scenes of the benchmark, smaller: after the scene's warm-up, steps by the scan,
// the tree (both widths) and flockStep agree bit for bit.
TYPED_TEST(TreeEquivalence, FlyingScenes) {
  for (const flockscenes::SceneInfo& scene : flockscenes::kScenes) {
    SCOPED_TRACE(scene.name);
    Owned<TypeParam> ref(1500, 3);
    flockscenes::applyScene(ref.f, scene.scene);
    for (int s = 0; s < scene.steps; ++s) flock::flockStep(ref.f);
    EXPECT_TRUE(expectSameSteps(ref, 3));
  }
}

// Headings that meet the in-front test's special cases, boid by boid among ordinary ones:
// no x or no y component (a vertical line), none at all, NaN and infinite components, and on
// a lattice a diagonal, whose line passes exactly through other boids. The counts leave a
// group of one to three boids after the groups of four.
P3 oddHeading(int32_t i) {
  switch (i % 9) {
    case 0:
      return {0.0, 0.6, 0.8};
    case 1:
      return {0.6, 0.0, -0.8};
    case 2:
      return {-0.0, -0.0, 1.0};
    case 3:
      return {0.0, 0.0, 0.0};
    case 4:
      return {kNaN, 0.5, 0.5};
    case 5:
      return {0.5, kNaN, kNaN};
    case 6:
      return {kInf, -kInf, 0.0};
    case 7:
      return {1.0, -1.0, 1.0};
    default:
      return scatter(i, 0.0, 1.0);
  }
}

TYPED_TEST(TreeEquivalence, HeadingsOnTheAxesZeroAndNotFinite) {
  constexpr int D = TypeParam::D;
  for (const bool lattice : {false, true}) {
    for (const int32_t number : {7, 130, 203, 401}) {
      for (int n = 1; n <= flock::kMaxNeighbors; ++n) {
        SCOPED_TRACE(std::to_string(number) + " boids, neighbors " + std::to_string(n) +
                     (lattice ? ", lattice" : ""));
        Owned<TypeParam> ref(number, 9);
        setNeighborCount(ref.f, n);
        for (int32_t i = 0; i < number; ++i) {
          if (lattice) setPosition(ref.f, i, latticePoint(i));
          const P3 h = oddHeading(i);
          double v[D];
          for (int a = 0; a < D; ++a) v[a] = h[a];
          flock::set_dir(ref.f, i, v);
        }
        scrambleSlots(ref.f);
        expectSameSteps(ref, 3);
      }
    }
  }
}

// A host square root that is not IEEE's (one unit in the last place above it) and counts its
// calls: the rules must call it lane by lane, where the one-boid code does and nowhere else.
struct OddSqrtMaths {
  static inline int64_t calls = 0;
  static double sqrt(double x) {
    ++calls;
    return std::nextafter(std::sqrt(x), kInf);
  }
  static double sin(double x) { return std::sin(x); }
  static double cos(double x) { return std::cos(x); }
};
using OddMatrixV = flock::MatrixVariant<OddSqrtMaths>;
static_assert(!OddMatrixV::kStandardSqrt && MatrixV::kStandardSqrt && ListVariant::kStandardSqrt);

template <class Fl>
class OddSqrt : public ::testing::Test {};
using OddSqrtFlavours = ::testing::Types<Flavour<3, OddMatrixV>, Flavour<2, OddMatrixV>>;
TYPED_TEST_SUITE(OddSqrt, OddSqrtFlavours);

TYPED_TEST(OddSqrt, IsCalledLaneByLaneAsTheScanCallsIt) {
  for (const flockscenes::SceneInfo& scene : flockscenes::kScenes) {
    SCOPED_TRACE(scene.name);
    Owned<TypeParam> ref(1003, 3);
    flockscenes::applyScene(ref.f, scene.scene);
    for (int s = 0; s < scene.steps / 3; ++s) flock::flockStep(ref.f);
    Owned<TypeParam> lanes(ref.f.number), scalar(ref.f.number);
    copyFlock(ref.f, lanes.f);
    copyFlock(ref.f, scalar.f);
    for (int s = 0; s < 3; ++s) {
      OddSqrtMaths::calls = 0;
      flock::flockStepWith(ref.f, NeighborMethod::scan);
      const int64_t byScan = OddSqrtMaths::calls;
      OddSqrtMaths::calls = 0;
      flock::flockStepWith(lanes.f, NeighborMethod::tree);
      EXPECT_EQ(OddSqrtMaths::calls, byScan) << "step " << s + 1;
      OddSqrtMaths::calls = 0;
      flock::flockStepWith(scalar.f, NeighborMethod::tree, flock::Simd::scalar);
      EXPECT_EQ(OddSqrtMaths::calls, byScan) << "step " << s + 1;
      EXPECT_TRUE(sameFlock(ref.f, lanes.f)) << "step " << s + 1;
      EXPECT_TRUE(sameFlock(ref.f, scalar.f)) << "step " << s + 1;
    }
  }
}

// The bounds never exceed what a distance computes. For coordinates on and a few units in the
// last place around each bound of every node's box, on each axis: the bound the search gives a
// box is at most the rounded distance to any point inside it, and its part along any one axis
// (what the walk tries first) at most that bound.
TYPED_TEST(TreeEquivalence, BoxBoundsHoldAroundEveryBound) {
  constexpr int D = TypeParam::D;
  Owned<TypeParam> o(400);
  const auto s = flock::prepareNeighborSearch(o.f, NeighborMethod::tree);
  ASSERT_TRUE(s.tree);
  for (uint32_t k = 1; k < 2 * s.firstLeaf; ++k) {
    const auto& node = s.mem.nodes[k];
    for (int a = 0; a < D; ++a) {
      for (const double bound : {node.lo[a], node.hi[a]}) {
        double inside[D];  // the box's corner nearest the bound, then moved along axis a
        for (int b = 0; b < D; ++b) inside[b] = node.lo[b];
        inside[a] = bound;
        for (const double toward : {-kInf, kInf}) {
          double x = bound;
          for (int ulps = 0; ulps < 12; ++ulps, x = std::nextafter(x, toward)) {
            double p[D];
            for (int b = 0; b < D; ++b) p[b] = inside[b];
            p[a] = x;
            ASSERT_LE(flock::detail::boxGapSq(node, p), flock::squaredDistance(p, inside))
                << std::hexfloat << "node " << k << " axis " << a << ": " << x;
            for (int b = 0; b < D; ++b) {
              ASSERT_LE(flock::detail::axisGapSq(node, p, b), flock::detail::boxGapSq(node, p))
                  << std::hexfloat << "node " << k << " axis " << a << ", along " << b << ": " << x;
            }
            if (node.lo[a] <= x && x <= node.hi[a]) {
              ASSERT_EQ(flock::detail::boxGapSq(node, p), 0.0);
            }
          }
        }
      }
    }
  }
}

// The partition the bounds rely on: children split their parent's places, every node's box is
// exactly the box of its boids (none outside it, none short of a bound), and a leaf holds at
// most kLeafBoids boids, also where splits at whole groups of four fill a leaf to the brim
// (counts at and around a full tree). Which boids of nearly equal coordinates go to which side
// of a split is left open: the bounds hold for any.
TYPED_TEST(TreeEquivalence, BoxesHoldTheirBoids) {
  constexpr int D = TypeParam::D;
  for (const int32_t count : {1000, 1023, 1024, 1025, 2047, 130}) {
    SCOPED_TRACE(count);
    Owned<TypeParam> o(count);
    for (int32_t i = 0; i < o.f.number; i += 3) {  // ties at every split
      double p[D];
      for (int a = 0; a < D; ++a) p[a] = std::floor(o[i].pos[a] * 4) / 4;
      flock::set_pos(o.f, i, p);
    }
    const auto s = flock::prepareNeighborSearch(o.f, NeighborMethod::tree);
    ASSERT_TRUE(s.tree);
    const auto* nodes = s.mem.nodes;
    for (uint32_t k = 1; k < s.firstLeaf; ++k) {
      ASSERT_EQ(nodes[2 * k].begin, nodes[k].begin);
      ASSERT_EQ(nodes[2 * k].end, nodes[2 * k + 1].begin);
      ASSERT_EQ(nodes[2 * k + 1].end, nodes[k].end);
    }
    for (uint32_t k = 1; k < 2 * s.firstLeaf; ++k) {
      if (k >= s.firstLeaf) {
        EXPECT_LE(nodes[k].end - nodes[k].begin, flock::detail::kLeafBoids);
      }
      for (int a = 0; a < D; ++a) {
        double lo = INFINITY;
        double hi = -INFINITY;
        for (uint32_t r = nodes[k].begin; r < nodes[k].end; ++r) {
          lo = std::min(lo, s.mem.column[a][r]);
          hi = std::max(hi, s.mem.column[a][r]);
        }
        ASSERT_EQ(nodes[k].lo[a], lo) << "node " << k << " axis " << a;
        ASSERT_EQ(nodes[k].hi[a], hi) << "node " << k << " axis " << a;
      }
    }
  }
}

// A range whose sampled points all lie at one point is judged on all its points: mostly
// duplicates, it would else split by place alone, its few others on both sides.
TEST(TreeBuild, AxisOfARangeMostlyOfOnePointSeesTheOthers) {
  std::vector<flock::detail::SearchPoint<3>> points(1000);
  for (uint32_t r = 0; r < points.size(); ++r) {
    const double y = r % 62 == 1 ? -2.0 + 0.001 * r : 0.5;  // never a sampled place (0, 62, …)
    points[r] = {{0.5, y, 0.5}, static_cast<int32_t>(r)};
  }
  double low = 0.0, high = 0.0;
  EXPECT_EQ(flock::detail::widestAxis(points.data(), 1000, low, high), 1);
  EXPECT_EQ(low, -2.0 + 0.001 * 1);
  EXPECT_EQ(high, 0.5);
}

// Where the step takes its boids four at a time, a leaf of boids on a line is in order along
// it, ties and all, so that each group of four the step takes lies together.
TYPED_TEST(TreeEquivalence, LeavesOnALineRunAlongIt) {
  constexpr int D = TypeParam::D;
  Owned<TypeParam> o(1000);
  for (int32_t i = 0; i < o.f.number; ++i) {
    double p[D] = {};
    p[D - 1] = std::floor(o[i].pos[0] * 256) / 256;
    flock::set_pos(o.f, i, p);
  }
  const auto s = flock::prepareNeighborSearch(o.f, NeighborMethod::tree);
  ASSERT_TRUE(s.tree);
  if (!flock::detail::searchesFour(s.simd)) GTEST_SKIP() << "groups of four only at AVX2";
  const double* along = s.mem.column[D - 1];
  for (uint32_t k = s.firstLeaf; k < 2 * s.firstLeaf; ++k) {
    const auto& leaf = s.mem.nodes[k];
    ASSERT_TRUE(std::is_sorted(along + leaf.begin, along + leaf.end)) << "leaf " << k;
  }
}

// The split's selection keeps every key and leaves the one of rank k at place k, the smaller
// before it, on random, sorted, reversed and interleaved orders: the wide keys, and the narrow
// ones at every width (the place in the low bits, below 2^31).
TEST(TreeBuild, SelectionAndKeysKeepTheOrder) {
  std::mt19937_64 gen(5);
  for (const uint32_t count : {2u, 17u, 48u, 300u, 5000u, 70000u}) {
    const int placeBits = static_cast<int>(std::bit_width(count - 1));
    for (int order = 0; order < 4; ++order) {
      std::vector<uint64_t> keys(count);
      for (uint32_t r = 0; r < count; ++r) {
        const uint64_t high = order == 0   ? gen() >> 40
                              : order == 1 ? r
                              : order == 2 ? count - r
                              : r % 2      ? r
                                           : count - r;
        keys[r] = high << 32 | r;
      }
      std::vector<uint32_t> narrow(count);
      for (uint32_t r = 0; r < count; ++r) {
        narrow[r] = static_cast<uint32_t>(
            ((keys[r] >> 32) % (uint64_t{1} << (31 - placeBits))) << placeBits | r);
      }
      std::vector<uint64_t> sorted = keys;
      std::sort(sorted.begin(), sorted.end());
      std::vector<uint32_t> sortedNarrow = narrow;
      std::sort(sortedNarrow.begin(), sortedNarrow.end());
      for (const uint32_t k : {0u, count / 2, count - 1}) {
        SCOPED_TRACE(::testing::Message() << count << " order " << order << " rank " << k);
        std::vector<uint64_t> v = keys;
        flock::detail::selectKey(v.data(), 0, count, k);
        ASSERT_EQ(v[k], sorted[k]);
        ASSERT_TRUE(std::all_of(v.begin(), v.begin() + k, [&](uint64_t x) { return x < v[k]; }));
        std::sort(v.begin(), v.end());
        ASSERT_EQ(v, sorted);
        if (count > flock::detail::kNarrowKeys) continue;
        for (const flock::Simd simd : {flock::Simd::scalar, flock::Simd::sse2, flock::Simd::best}) {
          std::vector<uint32_t> w = narrow;
          w.resize(2 * count + 8);  // the spare room behind the keys
          flock::detail::selectNarrow(w.data(), count, k, flock::detail::resolveSimd(simd));
          w.resize(count);
          ASSERT_EQ(w[k], sortedNarrow[k]);
          ASSERT_TRUE(std::all_of(w.begin(), w.begin() + k, [&](uint32_t x) { return x < w[k]; }));
          std::sort(w.begin(), w.end());
          ASSERT_EQ(w, sortedNarrow);
        }
      }
    }
  }
}

// The keys grow with the coordinates across zero, between a sample's bounds and beyond them,
// a span of one double apart still splits, the place sits below the coordinate, and the
// vector pass gives the keys one coordinate at a time gives.
TEST(TreeBuild, KeysGrowWithTheCoordinates) {
  using flock::detail::SearchPoint;
  const double xs[] = {-1e300, -2.0, -1.0, -0.5, -0.0, 0.0, 1e-300, 0.5, 2.0, 2.5, 1e300};
  constexpr uint32_t n = std::size(xs);
  std::vector<SearchPoint<2>> points(n);
  for (uint32_t r = 0; r < n; ++r) points[r] = {{0.0, xs[r]}, static_cast<int32_t>(r)};
  auto check = [&](auto zero, const flock::detail::SplitKey& key) {
    using K = decltype(zero);
    std::vector<K> keys(n);
    flock::detail::fillKeys(points.data(), n, 1, key, keys.data());
    const K mask = static_cast<K>((K{1} << (key.placeBits - 1) << 1) - 1);
    for (uint32_t r = 0; r < n; ++r) {
      EXPECT_EQ(keys[r] & mask, r);
      EXPECT_EQ(keys[r] >> key.placeBits, static_cast<K>(key.coordinate(xs[r]))) << xs[r];
      if (r > 0) {
        EXPECT_LE(keys[r - 1] >> key.placeBits, keys[r] >> key.placeBits) << xs[r];
      }
    }
    EXPECT_LT(keys[3] >> key.placeBits, keys[7] >> key.placeBits);  // -0.5, 0.5
  };
  check(uint64_t{}, flock::detail::rangeKey<uint64_t>(-1.0, 2.0, n));
  check(uint32_t{}, flock::detail::rangeKey<uint32_t>(-1.0, 2.0, n));
  check(uint32_t{}, flock::detail::rangeKey<uint32_t>(-1.0, 2.0, 65536));
  for (const double far : {1e300, 0x1p1023}) {
    const auto wide = flock::detail::rangeKey<uint32_t>(-far, far, n);
    EXPECT_LT(wide.coordinate(-far / 2), wide.coordinate(far / 2));
  }
  const double next = std::nextafter(1.0, 2.0);
  const auto narrow = flock::detail::rangeKey<uint32_t>(1.0, next, n);
  EXPECT_LT(narrow.coordinate(1.0), narrow.coordinate(next));
  const auto none = flock::detail::rangeKey<uint32_t>(1.0, 1.0, n);
  EXPECT_EQ(none.coordinate(1.0), 0.0);
  EXPECT_EQ(none.coordinate(1e300), 0.0);
}

// Four searches side by side leave each lane the best its own search leaves, at every place a
// group of four may start (so groups that straddle two leaves or two rows of cells too), in the
// tree and in the grid, over flocks of ties, duplicates, strays and a cell holding most of the
// flock. A group the grid leaves to the one-boid walks is offered nothing.
TYPED_TEST(TreeEquivalence, FourSearchesLeaveEachLaneItsOwnBest) {
  constexpr int D = TypeParam::D;
  using flock::detail::NeighborBest;
  const flock::Simd widest = flock::detail::resolveSimd(flock::Simd::best);
  if (!flock::detail::searchesFour(widest)) GTEST_SKIP() << "no width searches four here";
  for (const char* name : {"uniform", "lattice", "aThousandDuplicates", "strays", "mostInOneCell",
                           "nanAndInfinity", "clusteredFast"}) {
    const FlockCase& c =
        *std::find_if(std::begin(kFlockCases), std::end(kFlockCases),
                      [name](const FlockCase& k) { return !strcmp(k.name, name); });
    Owned<TypeParam> o(c.number, 7);
    setUpCase(o.f, c);
    for (const NeighborMethod method : {NeighborMethod::tree, NeighborMethod::grid}) {
      const bool tree = method == NeighborMethod::tree;
      for (const int neighbors : {1, 4}) {
        setNeighborCount(o.f, neighbors);
        const auto s = flock::prepareNeighborSearch(o.f, method, widest);
        ASSERT_TRUE(tree ? s.tree : s.grid) << name;
        flock::detail::atWidth(widest, [&]<flock::Simd W>() {
          if constexpr (flock::detail::kSearchesFour<W>) {
            uint32_t together = 0;
            for (uint32_t k = 0; k + flock::detail::kLanes <= s.finite; ++k) {
              auto four = flock::detail::fourSearch<W>(o.f, s, k);
              bool served = true;
              if (tree) {
                flock::detail::searchTreeFourAvx2(four);
              } else {
                served = flock::detail::searchGridFourAvx2(four);
              }
              together += served;
              for (uint32_t l = 0; l < flock::detail::kLanes; ++l) {
                const NeighborBest lane = flock::detail::laneBest(four.best, l);
                const std::string at = std::string(name) + (tree ? " tree" : " grid") + " place " +
                                       std::to_string(k + l);
                if (!served) {
                  ASSERT_EQ(lane.count, 0) << at;
                  continue;
                }
                auto one = flock::detail::boidSearch(o.f, s, k + l);
                if (tree) {
                  flock::detail::searchTree<D, flock::Simd::scalar>(one);
                } else {
                  flock::detail::searchGrid<D, flock::Simd::scalar>(one);
                }
                ASSERT_EQ(lane.count, one.best.count) << at;
                ASSERT_EQ(lane.limit, one.best.limit) << at;
                for (int t = 0; t < one.best.count; ++t) {
                  ASSERT_EQ(lane.d[t], one.best.d[t]) << at << " slot " << t;
                  ASSERT_EQ(lane.i[t], one.best.i[t]) << at << " slot " << t;
                  ASSERT_EQ(lane.place[t], one.best.place[t]) << at << " slot " << t;
                }
              }
            }
            // Most groups lie in one row of the grid, close together.
            EXPECT_GT(together, s.finite / 4) << name << (tree ? " tree" : " grid");
          }
        });
      }
    }
  }
}

// The grid's bounds never exceed what a distance computes: for every boid, the bound on the
// boids beyond each ring, and the bound of each cell it may visit, are at most the rounded
// distance to every boid there. Positions on a coarse lattice put many boids on the edges
// between cells.
TYPED_TEST(TreeEquivalence, GridBoundsHoldForEveryRing) {
  constexpr int D = TypeParam::D;
  Owned<TypeParam> o(600);
  for (int32_t i = 0; i < o.f.number; i += 2) {
    double p[D];
    for (int a = 0; a < D; ++a) p[a] = std::floor(o[i].pos[a] * 8) / 8;
    flock::set_pos(o.f, i, p);
  }
  const auto s = flock::prepareNeighborSearch(o.f, NeighborMethod::grid);
  ASSERT_TRUE(s.grid);
  const auto& g = s.shape;
  auto coords = [&g](const double(&p)[D], int32_t(&c)[D]) {
    for (int a = 0; a < D; ++a) c[a] = flock::detail::gridCoord(g, a, p[a]);
  };
  for (uint32_t self = 0; self < s.finite; ++self) {
    const double(&p)[D] = s.mem.snap[self].pos;
    int32_t own[D];
    coords(p, own);
    // The bounds from the boid's own cell, and from boxes of cells along its row that hold
    // it, as four boids' searches take them.
    for (int32_t from = 0; from <= flock::detail::kFourRowSpan; ++from) {
      int32_t lo[D], hi[D];
      for (int a = 0; a < D; ++a) lo[a] = hi[a] = own[a];
      lo[0] = std::max(own[0] - from, 0);
      hi[0] = std::min(lo[0] + flock::detail::kFourRowSpan * (from > 0), g.cells[0] - 1);
      for (uint32_t other = 0; other < s.finite; ++other) {
        const double(&q)[D] = s.mem.snap[other].pos;
        int32_t c[D];
        coords(q, c);
        ASSERT_GE(other, s.mem.cellStart[flock::detail::gridCell(g, c)]);
        ASSERT_LT(other, s.mem.cellStart[flock::detail::gridCell(g, c) + 1]);
        int32_t ring = 0;
        double gap[D];
        for (int a = 0; a < D; ++a) {
          ring = std::max({ring, lo[a] - c[a], c[a] - hi[a]});
          gap[a] = flock::detail::slabGap(g, a, lo[a], hi[a], c[a], p[a]);
        }
        const double d = flock::squaredDistance(p, q);
        ASSERT_LE(flock::sumOfSquares(gap), d) << self << " to " << other;
        for (int32_t r = 1; r <= ring; ++r) {
          ASSERT_LE(flock::detail::beyondRing(g, lo, hi, r, p), d) << self << " to " << other;
        }
      }
    }
  }
}

// flockStep takes the grid on an even flock and the tree on a clustered one; the grid cells
// of the clustered one hold hundreds of boids.
TYPED_TEST(TreeEquivalence, StepTakesTheGridOnEvenFlocksTheTreeOnClusters) {
  Owned<TypeParam> even(3000, 5);
  const auto uniform = flock::prepareNeighborSearch(even.f, NeighborMethod::bySize);
  EXPECT_TRUE(uniform.grid);
  Owned<TypeParam> clustered(3000, 5);
  for (int32_t i = 0; i < clustered.f.number; ++i) {
    setPosition(clustered.f, i, i % 50 ? scatter(i, 0.2, 1e-3) : scatter(i, 0.0, 1.0));
  }
  const auto crowded = flock::prepareNeighborSearch(clustered.f, NeighborMethod::bySize);
  EXPECT_TRUE(crowded.tree);
  EXPECT_FALSE(crowded.grid);
}

// The crowding estimated from every sixteenth boid, which spares large crowded flocks the
// grid's whole count, lies near the count itself on even, clustered and crowded flocks, from
// the least flock that is sampled.
TYPED_TEST(TreeEquivalence, SampledCrowdingIsNearTheCount) {
  constexpr auto kLeast =
      static_cast<int32_t>(flock::detail::kCrowdingSample * flock::detail::kCrowdingStride);
  for (const int32_t n : {kLeast, 20000})
    for (int shape = 0; shape < 3; ++shape) {
      Owned<TypeParam> o(n, 5);
      for (int32_t i = 0; shape > 0 && i < n; ++i) {
        const double spread = shape == 1 ? 0.05 : 1e-4;
        // Clusters by a hash, not by index: a stride through index-periodic clusters would
        // sample some more than others.
        const double u = hashUnit(static_cast<uint64_t>(i), 7);
        setPosition(
            o.f, i,
            u < 0.9 ? scatter(i, 0.2 * static_cast<int>(u * 7.7), spread) : scatter(i, 0.0, 1.0));
      }
      auto s = flock::prepareNeighborSearch(o.f, NeighborMethod::grid);
      ASSERT_TRUE(s.grid);
      const double estimate = flock::detail::sampledCrowding(s, flock::detail::kCrowdingStride);
      const double exact = flock::detail::countGrid(s);
      EXPECT_NEAR(estimate / exact, 1.0, 0.2)
          << n << " boids, shape " << shape << ": " << exact / n;
    }
}

// ---- Memory -------------------------------------------------------------------------------

// Resizes between steps, up and down, keep the tree in its block; steps allocate nothing.
TYPED_TEST(TreeEquivalence, ResizesBetweenSteps) {
  Owned<TypeParam> ref(150);
  for (const int32_t n : {3000, 150, 1, 700, 96}) {
    ASSERT_TRUE(flock::flockResize(ref.f, n, ref.heap.alloc(), ref.rng));
    const int resizes = ref.heap.resizes;
    EXPECT_TRUE(expectSameSteps(ref, 2) || n < 2) << n << " boids";
    EXPECT_EQ(ref.heap.resizes, resizes) << "a step allocated";
  }
}

TYPED_TEST(TreeEquivalence, BlockHoldsTheBoidsThenTheTree) {
  using Fl = TypeParam;
  size_t bytes = 0;
  flock::BoidAllocator alloc{[](void* ctx, void* block, size_t, size_t newBytes) -> void* {
                               *static_cast<size_t*>(ctx) = newBytes;
                               return std::realloc(block, newBytes);
                             },
                             [](void*, void* block, size_t) { std::free(block); }, &bytes};
  typename Fl::F f{};
  typename Fl::Rng rng;
  if constexpr (Fl::kList) {
    ASSERT_TRUE(flock::flockCreate(f, 500, 0, alloc, rng));
  } else {
    ASSERT_TRUE(flock::flockCreate(f, alloc, rng));
    ASSERT_TRUE(flock::flockResize(f, 500, alloc, rng));
  }
  EXPECT_EQ(bytes, (flock::arrayBytes<Fl::D, typename Fl::V>(500)));
  EXPECT_EQ(bytes, flock::boidBytes(f));
  EXPECT_GT(bytes, 500 * sizeof(typename Fl::Boid));
  flock::flockFree(f, alloc);
}

}  // namespace
}  // namespace flocktest
