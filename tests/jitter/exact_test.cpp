// The printed flock matrix, bit for bit, against an engine flock seeded from the same host
// generator and stepped as often: the matrix objects add nothing to the flock's arithmetic.
// The motion planes are pinned as a run printed them.
#include <string>
#include <vector>

#include "heap_allocator.hpp"
#include "host_generator.hpp"
#include "jit_support.hpp"
#include "output_layout.hpp"

namespace jittest {
namespace {

// The planes the engine's own fields give: the positions, then the previous positions.
template <int D, class B>
std::vector<float> positionPlanes(const B& b, int mode) {
  std::vector<float> planes;
  for (int a = 0; a < D; ++a) planes.push_back(static_cast<float>(b.pos[a]));
  if (mode >= 1) {
    for (int a = 0; a < D; ++a) planes.push_back(static_cast<float>(b.prevPos[a]));
  }
  return planes;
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
  flocktest::HeapAllocator heap;
  flocktest::XorShiftSource rng{seed};
  ASSERT_TRUE(flock::flockCreate(f, heap.alloc(), rng));
  if (attrs == "@number 40") {
    ASSERT_TRUE(flock::flockResize(f, 40, heap.alloc(), rng));
  }
  for (int step = 0; step < kSteps; ++step) {
    flock::flockStep(f);
    const auto& cells = run.matrices[step].cells;
    ASSERT_EQ(cells.size(), static_cast<size_t>(f.number));
    for (int32_t i = 0; i < f.number; ++i) {
      const std::vector<float> own = positionPlanes<D>(f.boids[i], mode);
      ASSERT_EQ(cells[i].size(), static_cast<size_t>(flockplugin::planeCount<D>(mode)));
      ASSERT_EQ(std::vector<float>(cells[i].begin(), cells[i].begin() + own.size()), own)
          << "step " << step << " cell " << i << " mode " << mode << " seed " << seed;
    }
  }
  flock::flockFree(f, heap.alloc());
}

TEST(Exact, MatrixPositionsEqualTheEngineFlock) {
  for (const uint32_t seed : {1u, 987654321u}) {
    for (const int mode : {0, 1, 2}) {
      for (const char* attrs : {"", "@number 40"}) {
        expectSameAsEngine<3>(seed, mode, attrs);
        expectSameAsEngine<2>(seed, mode, attrs);
      }
    }
  }
}

// Whole mode-2 cells of the third output with seed 1, motion planes included, as printed.
TEST(Exact, MotionCellsArePinned) {
  const struct {
    const Object& object;
    int cell;
    std::vector<float> planes;
  } cases[] = {
      {kSpatial, 0, {0.74876386f, -0.95238656f, 0.31851158f, 0.7488324f, -0.9526244f, 0.31854722f,
                     0.00024999998f, -152.51901f, 106.07023f}},
      {kSpatial, 7, {-0.0691234f, -0.7395622f, 0.55721277f, -0.06915577f, -0.7398036f, 0.5572691f,
                     0.00025f, -60.127586f, 82.36542f}},
      {kPlanar, 0, {0.7486916f, -0.95246375f, 0.7487816f, -0.952697f, 0.00024999998f, 111.09406f}},
      {kPlanar, 7, {-0.856664f, 0.65557724f, -0.8568009f, 0.6556384f, 0.00015f, -24.07955f}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.object.cls) + " cell " + std::to_string(c.cell));
    const ScriptRun run = runScript(create(c.object) + "j mode 2\nrepeat 3 j bang\n");
    ASSERT_EQ(run.matrices.size(), 3u) << run.out;
    EXPECT_EQ(run.matrices[2].cells.at(c.cell), c.planes);
  }
}

}  // namespace
}  // namespace jittest
