// The scan: a boid's nearest neighbours found by measuring every other boid, in index order.
// It is the definition of the neighbour slots; the search (search/) fills every slot exactly
// as it does, and the scan itself serves the flocks too small or too crowded for the search.
#pragma once

#include <cstdint>

#include "records.hpp"
#include "rules.hpp"

namespace flock {

// Fills boid j's first `neighbors` slots with the nearest other boids, nearest first, by a
// scan in index order of the snapshot positions (prevPos). Strict comparisons: on equal
// distances the lower index stays ahead, and a distance equal to the last slot's does not
// enter. The used distances restart at the sentinel each call but the indices never do, so an
// unfilled slot keeps an index from before (its own, or one shifted down into it during this
// call).
template <int D, class V>
FLOCK_INLINE void findNeighbors(FlockRecord<D, V>& f, int32_t j) {
  const int n = f.neighbors < kMaxNeighbors ? f.neighbors : kMaxNeighbors;
  BoidRecord<D, V>& bj = f.boids[j];
  for (int k = 0; k < n; ++k) bj.nbrDistSq[k] = kNeighborSentinel;
  // The own position and the last used slot's distance in locals, apart from the record the
  // loop writes, so that they stay in registers.
  double own[D];
  for (int a = 0; a < D; ++a) own[a] = bj.prevPos[a];
  double last = kNeighborSentinel;
  const auto offer = [&](int32_t i) {
    const double d = squaredDistance(own, f.boids[i].prevPos);
    if (!(d < last)) return;
    int k = n - 1;
    while (k > 0 && bj.nbrDistSq[k - 1] > d) {
      bj.nbrDistSq[k] = bj.nbrDistSq[k - 1];
      bj.nbrIndex[k] = bj.nbrIndex[k - 1];
      --k;
    }
    bj.nbrDistSq[k] = d;
    bj.nbrIndex[k] = static_cast<typename V::Index>(i);
    last = bj.nbrDistSq[n - 1];
  };
  for (int32_t i = 0; i < j; ++i) offer(i);
  for (int32_t i = j + 1; i < f.number; ++i) offer(i);
}

// The rules of boid j's neighbours, read from the records.
template <int D, class V>
FLOCK_INLINE Neighborhood<D> localRules(const FlockRecord<D, V>& f, int32_t j) {
  const BoidRecord<D, V>& bj = f.boids[j];
  return neighborRulesFrom(f, bj.prevPos, bj.prevDir, bj.boidSpeed, bj.nbrDistSq,
                           [&f, &bj](int k) -> SnapshotRef<D> {
                             const BoidRecord<D, V>& bm = f.boids[bj.nbrIndex[k]];
                             return {bm.prevPos, bm.prevDir};
                           });
}

// The scan, then the rules of the neighbours it found. Call only with neighbors of 1 or more.
template <int D, class V>
Neighborhood<D> neighborhood(FlockRecord<D, V>& f, int32_t j) {
  findNeighbors(f, j);
  return localRules(f, j);
}

}  // namespace flock
