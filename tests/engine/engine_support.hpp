// Shared pieces of the engine tests: allocators, random sources, the four flavours of flock.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>

#include "flock.hpp"
#include "heap_allocator.hpp"
#include "host_generator.hpp"
#include "worker_pool.hpp"

namespace flocktest {

using flock::FlockRecord;
using flock::ListVariant;
using MatrixV = flock::MatrixVariant<flock::StdMaths>;

// Refuses every request, as an exhausted host allocator would.
inline flock::BoidAllocator failingAllocator() {
  return {[](void*, void*, size_t, size_t) -> void* { return nullptr; },
          [](void*, void*, size_t) { ADD_FAILURE() << "nothing was allocated"; }, nullptr};
}

// The list objects' generator, as a callable.
struct CRandSource {
  flock::CRandom g;
  explicit CRandSource(uint32_t seed = 1) { flock::crandSeed(g, seed); }
  uint32_t operator()() { return flock::crandDraw(g); }
};

// Hands out a fixed sequence, then zeros; counts the draws.
struct ScriptedSource {
  const uint32_t* values;
  int size;
  int drawn = 0;
  uint32_t operator()() {
    const uint32_t v = drawn < size ? values[drawn] : 0;
    ++drawn;
    return v;
  }
};

// One flavour of flock: dimension, variant, and the matching random source.
template <int Dim, class Variant>
struct Flavour {
  static constexpr int D = Dim;
  using V = Variant;
  using F = FlockRecord<Dim, Variant>;
  using Boid = flock::BoidRecord<Dim, Variant>;
  static constexpr bool kList = flock::kIsListVariant<Variant>;
  using Rng = std::conditional_t<kList, CRandSource, XorShiftSource>;
  static constexpr uint32_t kRawMax = kList ? 32767u : 65535u;
};
using Spatial = Flavour<3, ListVariant>;
using Planar = Flavour<2, ListVariant>;
using SpatialMatrix = Flavour<3, MatrixV>;
using PlanarMatrix = Flavour<2, MatrixV>;
using AllFlavours = ::testing::Types<Spatial, Planar, SpatialMatrix, PlanarMatrix>;

// A created flock that frees itself. The list variant is created with `number` boids, the
// matrix variant with its 12 and then resized when asked for another count.
template <class Fl>
struct Owned {
  HeapAllocator heap;
  typename Fl::Rng rng;
  typename Fl::F f{};

  explicit Owned(int32_t number = 12, uint32_t seed = 1) : rng(seed) {
    if constexpr (Fl::kList) {
      EXPECT_TRUE(flock::flockCreate(f, number, 0, heap.alloc(), rng));
    } else {
      EXPECT_TRUE(flock::flockCreate(f, heap.alloc(), rng));
      if (number != 12) {
        EXPECT_TRUE(flock::flockResize(f, number, heap.alloc(), rng));
      }
    }
  }
  ~Owned() {
    flock::flockFree(f, heap.alloc());
    EXPECT_EQ(heap.liveBlocks, 0);
  }
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;

  typename Fl::Boid& operator[](int i) { return f.boids[i]; }
};

// The worker counts the steps in parts are checked at, and one pool of each, made once.
inline constexpr int kWorkerCounts[] = {1, 2, 3, 7};

inline WorkerPool& sharedPool(int workers) {
  static std::map<int, std::unique_ptr<WorkerPool>> pools;
  auto& pool = pools[workers];
  if (!pool) pool = std::make_unique<WorkerPool>(workers);
  return *pool;
}

// A runner of the shared pool that spreads flocks of every size.
inline flock::RangeRunner workersOf(int workers) {
  return sharedPool(workers).runner(0);
}

// Puts a boid at p heading h (the first D components), current and snapshot alike.
template <class B>
void place(B& b, std::array<double, 3> p, std::array<double, 3> h) {
  constexpr int D = sizeof b.pos / sizeof b.pos[0];
  for (int a = 0; a < D; ++a) {
    b.prevPos[a] = b.pos[a] = p[a];
    b.prevDir[a] = b.dir[a] = h[a];
  }
}

inline uint64_t bits(double x) {
  return std::bit_cast<uint64_t>(x);
}

// Bitwise equality of doubles, shown as hex floats when it fails.
#define EXPECT_SAME_DOUBLE(expected, actual)                        \
  EXPECT_EQ(::flocktest::bits(expected), ::flocktest::bits(actual)) \
      << std::hexfloat << "expected " << (expected) << ", got " << (actual) << std::defaultfloat

}  // namespace flocktest
