// Where the grid and the tree cross, for fitting kGridCrowdingLimit (search/search.hpp): a
// seeded flock under a scene's parameters stepped from its seeding, and every EVERY steps the
// grid's crowding (its sum of count² per boid) and one step by the grid and by the tree, each
// on a copy of the flock, with their ratio.
//
//   flock_choice_fit DIM BOIDS STEPS EVERY [SEED [SCENE]]
//
// DIM 2 or 3; SEED the xorshift32 state the draws start from (1), as flockhost's generator;
// SCENE a name of bench/scenes.hpp (demo). Prints one line per sample: step, crowding, the
// share of the grid's cells that are empty, which method flockStep takes (0 scan, 1 tree, 2 grid),
// ns per boid by the grid and by the tree, grid/tree. Run it pinned to one core; its figures are
// single steps, so fit on many.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "flock.hpp"
#include "scenes.hpp"

namespace {

using Clock = std::chrono::steady_clock;

flock::BoidAllocator heapAllocator() {
  return {[](void*, void* block, size_t, size_t bytes) { return std::realloc(block, bytes); },
          [](void*, void* block, size_t) { std::free(block); }, nullptr};
}

template <int D>
int run(int32_t boids, int steps, int every, uint32_t seed, flockscenes::Scene scene) {
  using V = flock::MatrixVariant<flock::StdMaths>;
  using Flock = flock::FlockRecord<D, V>;
  uint32_t state = seed == 0 ? 1 : seed;
  auto draw = [&state] {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    return state;
  };
  Flock f{};
  if (!flock::flockCreate(f, heapAllocator(), draw) ||
      !flock::flockResize(f, boids, heapAllocator(), draw)) {
    std::fprintf(stderr, "flock_choice_fit: no boid array\n");
    return 1;
  }
  flockscenes::applyScene(f, scene);
  const size_t bytes = flock::arrayBytes<D, V>(static_cast<size_t>(boids));
  auto* block = static_cast<flock::BoidRecord<D, V>*>(std::malloc(bytes));
  if (block == nullptr) return 1;
  auto timed = [&](flock::NeighborMethod method) {
    Flock copy = f;
    copy.boids = block;
    std::memcpy(block, f.boids, bytes);
    const auto start = Clock::now();
    flock::flockStepWith(copy, method);
    return std::chrono::duration<double, std::nano>(Clock::now() - start).count() / boids;
  };
  for (int s = 0; s < steps; ++s) {
    if (s % every == 0) {
      const auto chosen = flock::prepareNeighborSearch(f, flock::NeighborMethod::bySize);
      const auto cells = flock::prepareNeighborSearch(f, flock::NeighborMethod::grid);
      uint32_t empty = 0;
      for (uint32_t c = 0; c < cells.shape.total; ++c) {
        empty += cells.mem.cellStart[c + 1] == cells.mem.cellStart[c] ? 1 : 0;
      }
      const double emptyShare = cells.grid ? static_cast<double>(empty) / cells.shape.total : 0.0;
      const double grid = timed(flock::NeighborMethod::grid);
      const double tree = timed(flock::NeighborMethod::tree);
      std::printf("%5d %10.1f %5.3f %d %8.0f %8.0f %6.2f\n", s, chosen.crowding / boids, emptyShare,
                  chosen.grid   ? 2
                  : chosen.tree ? 1
                                : 0,
                  grid, tree, grid / tree);
    }
    flock::flockStep(f);
  }
  std::free(block);
  flock::flockFree(f, heapAllocator());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: flock_choice_fit DIM BOIDS STEPS EVERY [SEED [SCENE]]\n");
    return 2;
  }
  const int dim = std::atoi(argv[1]);
  const int32_t boids = std::atoi(argv[2]);
  const int steps = std::atoi(argv[3]);
  const int every = std::atoi(argv[4]);
  const auto seed = static_cast<uint32_t>(argc > 5 ? std::strtoul(argv[5], nullptr, 10) : 1);
  flockscenes::Scene scene = flockscenes::Scene::demo;
  bool known = argc <= 6;
  for (const flockscenes::SceneInfo& info : flockscenes::kScenes) {
    if (argc > 6 && std::string(argv[6]) == info.name) {
      scene = info.scene;
      known = true;
    }
  }
  if ((dim != 2 && dim != 3) || boids < 1 || steps < 1 || every < 1 || !known) {
    std::fprintf(stderr, "usage: flock_choice_fit DIM BOIDS STEPS EVERY [SEED [SCENE]]\n");
    return 2;
  }
  return dim == 3 ? run<3>(boids, steps, every, seed, scene)
                  : run<2>(boids, steps, every, seed, scene);
}
