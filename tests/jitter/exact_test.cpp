// The printed flock matrix, bit for bit, against an engine flock seeded from the same host
// generator and stepped as often: the matrix objects add nothing to the flock's arithmetic
// and write each plane as the table of its mode says.
#include <cmath>
#include <cstdlib>

#include "jit_support.hpp"

namespace jittest {
namespace {

// The host's jit_rand: xorshift 13/17/5 from the run's seed.
struct HostGenerator {
  uint32_t s;
  uint32_t operator()() {
    s ^= s << 13;
    s ^= s >> 17;
    s ^= s << 5;
    return s;
  }
};

const flock::BoidAllocator kHeap{[](void*, void* block, size_t, size_t bytes) -> void* {
                                   void* p = std::malloc(bytes);
                                   if (p) std::free(block);
                                   return p;
                                 },
                                 [](void*, void* block, size_t) { std::free(block); }, nullptr};

// The cell a boid should give in MODE, from the layout tables.
template <int D, class F, class B>
std::vector<float> expectedCell(const F& f, const B& b, int mode) {
  std::vector<float> cell;
  for (int a = 0; a < D; ++a) cell.push_back(static_cast<float>(b.pos[a]));
  if (mode >= 1) {
    for (int a = 0; a < D; ++a) cell.push_back(static_cast<float>(b.prevPos[a]));
  }
  if (mode == 2) {
    const double dx = b.pos[0] - b.prevPos[0];
    const double dy = b.pos[1] - b.prevPos[1];
    if constexpr (D == 3) {
      const double dz = b.pos[2] - b.prevPos[2];
      cell.push_back(static_cast<float>(std::sqrt((dy * dy + dx * dx) + dz * dz)));
      cell.push_back(static_cast<float>(std::atan2(dz, dx) * f.radToDeg));
    } else {
      cell.push_back(static_cast<float>(std::sqrt(dy * dy + dx * dx)));
    }
    cell.push_back(static_cast<float>(std::atan2(dy, dx) * f.radToDeg));
  }
  return cell;
}

template <int D>
void expectSameAsEngine(uint32_t seed, int mode, std::string_view attrs) {
  const Object& o = D == 3 ? kSpatial : kPlanar;
  constexpr int kSteps = 6;
  const ScriptRun run = runScript(create(o, attrs) + "j mode " + std::to_string(mode) +
                                      "\nrepeat " + std::to_string(kSteps) + " j bang\n",
                                  seed);
  ASSERT_EQ(run.matrices.size(), static_cast<size_t>(kSteps)) << run.out;

  flock::FlockRecord<D, flock::MatrixVariant<flock::StdMaths>> f{};
  HostGenerator rng{seed == 0 ? 1 : seed};
  ASSERT_TRUE(flock::flockCreate(f, kHeap, rng));
  if (attrs == "@number 40") {
    ASSERT_TRUE(flock::flockResize(f, 40, kHeap, rng));
  }
  for (int step = 0; step < kSteps; ++step) {
    flock::flockStep(f);
    const auto& cells = run.matrices[step].cells;
    ASSERT_EQ(cells.size(), static_cast<size_t>(f.number));
    for (int32_t i = 0; i < f.number; ++i) {
      ASSERT_EQ(cells[i], (expectedCell<D>(f, f.boids[i], mode)))
          << "step " << step << " cell " << i << " mode " << mode << " seed " << seed;
    }
  }
  flock::flockFree(f, kHeap);
}

TEST(Exact, SpatialMatrixEqualsTheEngineFlock) {
  for (const uint32_t seed : {1u, 987654321u}) {
    for (const int mode : {0, 1, 2}) {
      expectSameAsEngine<3>(seed, mode, "");
      expectSameAsEngine<3>(seed, mode, "@number 40");
    }
  }
}

TEST(Exact, PlanarMatrixEqualsTheEngineFlock) {
  for (const uint32_t seed : {1u, 987654321u}) {
    for (const int mode : {0, 1, 2}) {
      expectSameAsEngine<2>(seed, mode, "");
      expectSameAsEngine<2>(seed, mode, "@number 40");
    }
  }
}

}  // namespace
}  // namespace jittest
