// The life of a flock's boid array: creation, defaults, reseeding, resizing and release.
//
// The array is one block from the owner's BoidAllocator, holding the boids and, behind them,
// the neighbour search's memory; it is replaced only by a resize (and, in the matrix variant,
// by flockInit). An operation whose allocation fails returns false and leaves the flock
// exactly as it was; every replacement that succeeds ends in a reseeding.
#pragma once

#include <cstddef>
#include <cstdint>

#include "params.hpp"
#include "records.hpp"
#include "search/memory.hpp"

namespace flock {

// The flock's block: its boids, then the neighbour search's memory (search/memory.hpp).
template <int D, class V>
size_t boidBytes(const FlockRecord<D, V>& f) {
  return flockEmpty(f) ? 0 : arrayBytes<D, V>(static_cast<size_t>(f.number), f.workers);
}

// Clears every boid, then seeds each in index order from D + 1 draws of rng: one coordinate
// per axis between the axis's two bounds, then the heading angle.
template <int D, class V, class Rng>
void flockReset(FlockRecord<D, V>& f, Rng&& rng) {
  if (flockEmpty(f)) return;
  for (int32_t i = 0; i < f.number; ++i) f.boids[i] = BoidRecord<D, V>{};
  for (int32_t i = 0; i < f.number; ++i) {
    BoidRecord<D, V>& b = f.boids[i];
    for (int a = 0; a < D; ++a) {
      const double u = V::unitRandom(rng());
      const double first = lowerBound(f.flyrect, a);
      const double second = upperBound(f.flyrect, a);
      b.prevPos[a] = b.pos[a] = u * (first - second) + second;
    }
    const double angle = V::unitRandom(rng()) * 360.0 * f.degToRad;
    const double s = V::sin(angle);
    const double c = V::cos(angle);
    b.dir[0] = s;
    b.dir[1] = c;
    // The spatial heading leans into z and is left unnormalised; the first step's mix
    // normalises it.
    if constexpr (D == 3) b.dir[2] = (c + s) * 0.5;
    b.boidSpeed = 0.2;
  }
}

// Applies the variant's count rule and gives the flock an array of that many boids, unseeded.
// A list-variant count of 0 or less releases the array and is kept as the (empty) flock's
// number. False, and nothing changed, when the block cannot be had or its size does not fit
// size_t.
template <int D, class V>
bool flockResizeArray(FlockRecord<D, V>& f, int32_t n, const BoidAllocator& alloc) {
  const int32_t count = numberRule<V>(n);
  const size_t oldBytes = boidBytes(f);
  if (count <= 0) {
    if (f.boids != nullptr) alloc.release(alloc.ctx, f.boids, oldBytes);
    f.boids = nullptr;
    f.number = count;
    return true;
  }
  if (static_cast<size_t>(count) > maxArrayCount<D, V>()) return false;
  void* block = alloc.resize(alloc.ctx, f.boids, oldBytes,
                             arrayBytes<D, V>(static_cast<size_t>(count), f.workers));
  if (block == nullptr) return false;
  f.boids = static_cast<BoidRecord<D, V>*>(block);
  f.number = count;
  return true;
}

// Gives the block room for the parts of steps on `workers` threads (at most kMaxWorkers; a
// step on more threads cuts its phases as for these). The boids are kept. False, and nothing
// changed, when the block cannot be had.
template <int D, class V>
bool flockSetWorkers(FlockRecord<D, V>& f, int32_t workers, const BoidAllocator& alloc) {
  const int32_t w = detail::boundedWorkers(workers);
  if (!flockEmpty(f)) {
    const auto n = static_cast<size_t>(f.number);
    const size_t oldBytes = boidBytes(f);
    const size_t newBytes = arrayBytes<D, V>(n, w);
    if (newBytes != oldBytes) {
      void* block = alloc.resize(alloc.ctx, f.boids, oldBytes, newBytes);
      if (block == nullptr) return false;
      f.boids = static_cast<BoidRecord<D, V>*>(block);
    }
  }
  f.workers = w;
  return true;
}

template <int D, class V, class Rng>
bool flockResize(FlockRecord<D, V>& f, int32_t n, const BoidAllocator& alloc, Rng&& rng) {
  if (!flockResizeArray(f, n, alloc)) return false;
  flockReset(f, rng);
  return true;
}

// Defaults, then a reseeding. The matrix variant first replaces the array by a fresh one of
// 12 boids, and changes nothing when that fails.
template <int D, class V, class Rng>
bool flockInit(FlockRecord<D, V>& f, const BoidAllocator& alloc, Rng&& rng) {
  if constexpr (V::kInitReplacesArray) {
    if (!flockResizeArray(f, kMatrixInitNumber, alloc)) return false;
  }
  setDefaults(f);
  flockReset(f, rng);
  return true;
}

// What every creation does before its variant's steps: the angle factors come first so the
// first seeding spans the full circle; the rest gives a failed creation a defined empty flock.
template <int D, class V>
void flockBegin(FlockRecord<D, V>& f) {
  f.degToRad = kDegToRad;
  f.radToDeg = kRadToDeg;
  f.mode = 0;
  f.number = 0;
  f.boids = nullptr;
  f.workers = 1;
  for (double& c : f.centerPt) c = 0.0;
  setDefaults(f);
}

// List variant: number by its rule, the array, flockInit, then mode by its rule. False when
// the array cannot be had; the flock is then empty, with defaults and the mode set.
template <int D, class Rng>
bool flockCreate(FlockRecord<D, ListVariant>& f, int32_t number, int mode,
                 const BoidAllocator& alloc, Rng&& rng) {
  flockBegin(f);
  const bool allocated = flockResizeArray(f, number, alloc);
  flockInit(f, alloc, rng);
  setMode(f, mode);
  return allocated;
}

// Matrix variant: flockInit (12 boids) with mode 0. False when the array cannot be had; the
// flock is then empty, with defaults.
template <int D, class M, class Rng>
bool flockCreate(FlockRecord<D, MatrixVariant<M>>& f, const BoidAllocator& alloc, Rng&& rng) {
  flockBegin(f);
  return flockInit(f, alloc, rng);
}

template <int D, class V>
void flockFree(FlockRecord<D, V>& f, const BoidAllocator& alloc) {
  if (f.boids != nullptr) alloc.release(alloc.ctx, f.boids, boidBytes(f));
  f.boids = nullptr;
  f.number = 0;
}

}  // namespace flock
