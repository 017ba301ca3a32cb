// The exact fast search, the one header the step includes: from the step's snapshot it builds
// the grid or the tree (or leaves the step to the scan), lays the snapshot out in its own
// order, and fills each boid's neighbour slots exactly as the scan would, one boid or four side
// by side, giving the places of the boids the slots name. It reads the records and writes only
// the slots and its own memory; it knows nothing of the rules.
//
// The grid is chosen for evenly spread flocks, the tree for clustered ones, the scan for the
// smallest: by size, and by what each would cost on the snapshot.
#pragma once

#include <algorithm>
#include <cstdint>

#include "best.hpp"
#include "four.hpp"
#include "grid.hpp"
#include "memory.hpp"
#include "records.hpp"
#include "simd/lanes.hpp"
#include "tree.hpp"

namespace flock {

// How a step finds neighbours: by flock size and crowding (what flockStep does), or always one
// method.
enum class NeighborMethod { bySize, scan, tree, grid };

// Below this many boids the scan is the faster method (bench/step_bench.cpp) when the step
// searches one boid at a time. Searched four at a time, the tree is faster than the scan from
// one group of four up, on every flock measured (many boids at one place too).
inline constexpr int32_t kTreeMinBoids = 128;
inline constexpr int32_t kTreeMinBoidsFour = 4;

namespace detail {

// Whether the step's search has its own copy of the snapshot, in its own order.
template <int D>
bool ordered(const NeighborSearch<D>& s) {
  return s.tree || s.grid;
}

// ---- The choice -------------------------------------------------------------------------

// The grid is taken while the sum of count² over its cells, per boid, stays below where the
// measured steps of the grid and the tree cross, and from kGridMinBoids boids: fitted with
// bench/choice_fit.cpp on flocks stepped from their seeds, so that every benchmark scene stays
// near the faster method. Below kGridMinBoids the tree is faster than the grid even on the
// uniform flock (crossover rows), and the grid is not even counted.
inline constexpr double kGridCrowdingLimit[2] = {25.0, 55.0};  // planar, spatial
inline constexpr uint32_t kGridMinBoids = 256;
// Flocks of kCrowdingSample × kCrowdingStride boids and more are first counted on every
// kCrowdingStride-th boid; an estimate above kCrowdingMargin times the limit takes the tree
// at once. The estimate's spread is far below that margin on the flocks that come near it,
// from this size on; smaller flocks are counted whole.
inline constexpr uint32_t kCrowdingStride = 16;
inline constexpr uint32_t kCrowdingSample = 512;
inline constexpr double kCrowdingMargin = 2.0;

// Searching one boid at a time, the scan is chosen when it costs less than the tree, both in
// units of one distance of the scan: each distance of the tree at kTreeCandidateCost, plus
// kTreeBoidCost for each boid's search, rules and share of the build (bench/step_bench.cpp).
// The tree's distances are counted on kCostSample boids' searches.
inline constexpr double kTreeCandidateCost = 0.5;
inline constexpr double kTreeBoidCost = 150.0;
inline constexpr uint32_t kCostSample = 32;

template <int D>
bool gridIsCheaper(double crowding, uint32_t boids) {
  const double perBoid = crowding / boids;
  return perBoid < kGridCrowdingLimit[D - 2] && boids >= kGridMinBoids;
}

// The distances the searches of kCostSample boids, spread over the leaf order, computed,
// scaled to the whole flock.
template <int D, class V>
double sampledDistances(const FlockRecord<D, V>& f, const NeighborSearch<D>& s) {
  if (s.finite == 0) return 0.0;
  const uint32_t sample = std::min(kCostSample, s.finite);
  double total = 0.0;
  for (uint32_t t = 0; t < sample; ++t) {
    BoidSearch<D> q = boidSearch(f, s, static_cast<uint32_t>(uint64_t{t} * s.finite / sample));
    searchTree<D, kBaseline>(q);
    total += q.distances;
  }
  return total / sample * static_cast<double>(s.finite);
}

// Whether the scan costs less than the tree would for this flock.
inline bool scanIsCheaper(double treeDistances, int32_t number) {
  const double n = static_cast<double>(number);
  return kTreeCandidateCost * treeDistances + kTreeBoidCost * n > n * n;
}

// Whether the grid may be taken at all for the gathered boids.
template <int D>
bool gridMayServe(const NeighborSearch<D>& s, NeighborMethod method) {
  if (method == NeighborMethod::tree || s.finite == 0) return false;
  return method != NeighborMethod::bySize || s.finite >= kGridMinBoids;
}

// Whether the grid's crowding is first estimated from a sample (by size, on large flocks).
template <int D>
bool crowdingSampled(const NeighborSearch<D>& s, NeighborMethod method) {
  return method == NeighborMethod::bySize && s.finite >= kCrowdingSample * kCrowdingStride;
}

// By size, a sample that shows the shaped grid crowded far past its limit spares the whole
// count: false then.
template <int D>
bool sampleAllowsGrid(NeighborSearch<D>& s, NeighborMethod method) {
  if (crowdingSampled(s, method)) {
    s.crowding = sampledCrowding(s, kCrowdingStride);
    if (s.crowding > kCrowdingMargin * kGridCrowdingLimit[D - 2] * s.finite) return false;
  }
  return true;
}

// Whether the counted grid serves: when asked for, or (by size) when it is the cheaper.
template <int D>
bool countedGridServes(const NeighborSearch<D>& s, NeighborMethod method) {
  return method == NeighborMethod::grid || gridIsCheaper<D>(s.crowding, s.finite);
}

// Whether the grid serves the step: when asked for, or (by size) when it is the cheaper. Shapes
// and counts the grid as it decides.
template <int D>
bool gridServes(NeighborSearch<D>& s, NeighborMethod method) {
  if (!gridMayServe(s, method) || !shapeGrid(s) || !sampleAllowsGrid(s, method)) return false;
  s.crowding = countGrid(s);
  return countedGridServes(s, method);
}

// ---- Building -------------------------------------------------------------------------

// The first part of a step's search, before the boids are gathered: whether a tree or a grid
// may serve the step.
template <int D, class V>
NeighborSearch<D> beginSearch(FlockRecord<D, V>& f, NeighborMethod method, Simd simd) {
  NeighborSearch<D> s;
  s.simd = resolveSimd(simd);
  if (method == NeighborMethod::scan || flockEmpty(f) || f.neighbors < 1) return s;
  if (method == NeighborMethod::bySize &&
      f.number < (searchesFour(s.simd) ? kTreeMinBoidsFour : kTreeMinBoids)) {
    return s;
  }
  s.mem = searchMemory(f);
  s.nonFinite = static_cast<uint32_t>(f.number);
  s.gathering = true;
  return s;
}

// Gathers boid i, at p, in index order.
template <int D>
void gatherBoid(NeighborSearch<D>& s, int32_t i, const double (&p)[D]) {
  if (hasFinitePosition(p)) {
    SearchPoint<D>& t = s.mem.points[s.finite++];
    for (int a = 0; a < D; ++a) t.p[a] = p[a];
    t.index = i;
  } else {
    s.mem.order[--s.nonFinite] = i;
  }
}

// The last part of the search, once every boid is gathered, as finishSearch with
// build(s, f, method) building the grid or the tree.
template <int D, class V, class Build>
void finishSearchWith(NeighborSearch<D>& s, FlockRecord<D, V>& f, NeighborMethod method,
                      Build&& build) {
  if (!s.gathering) return;
  const SearchMemory<D>& mem = s.mem;
  const auto n = static_cast<uint32_t>(f.number);
  // The boids that are not finite last, in index order.
  std::reverse(mem.order + s.nonFinite, mem.order + n);
  build(s, f, method);
  for (uint32_t k = s.finite; k < n; ++k) placeBoid(s, f, k, mem.order[k]);
  for (int a = 0; a < D; ++a) {
    for (uint32_t l = 0; l + 1 < kLanes; ++l) mem.column[a][n + l] = 0.0;
  }
  if (s.grid) return;
  if (method == NeighborMethod::bySize && !searchesFour(s.simd) &&
      scanIsCheaper(sampledDistances(f, s), f.number)) {
    return;
  }
  s.tree = true;
}

// The last part, once every boid is gathered: the grid or the tree and the snapshot in its
// order, or the scan when it is cheaper (by size).
template <int D, class V>
void finishSearch(NeighborSearch<D>& s, FlockRecord<D, V>& f, NeighborMethod method) {
  finishSearchWith(s, f, method,
                   [](NeighborSearch<D>& search, const FlockRecord<D, V>& flock, NeighborMethod m) {
                     if (gridServes(search, m)) {
                       placeGrid(search, flock);
                     } else {
                       buildTree(search, flock);
                     }
                   });
}

// ---- One boid's slots -------------------------------------------------------------------

// The search of one boid, at the width of the step's search.
template <int D>
FLOCK_INLINE void runSearch(BoidSearch<D>& q) {
  atWidth(q.s.simd, [&q]<Simd W>() {
    if (q.s.grid) {
      searchGrid<D, W>(q);
    } else {
      searchTree<D, W>(q);
    }
  });
}

// Boid j's slots from its best, and the places of the boids they name. Not inlined: inlined
// into findSlots, the SSE2 steps ran slower.
template <int D, class V>
FLOCK_NOINLINE void keepSlots(FlockRecord<D, V>& f, const NeighborSearch<D>& s, int32_t j,
                              const NeighborBest& best, uint32_t (&slotPlace)[kMaxNeighbors]) {
  BoidRecord<D, V>& bj = f.boids[j];
  writeSlots(bj, best);
  for (int k = 0; k < best.n; ++k) {
    slotPlace[k] = k < best.count ? best.place[k] : s.mem.placeOf[bj.nbrIndex[k]];
  }
}

// Boid j's slots when the step has a tree or a grid, and the places of the boids they name. A
// boid that cannot be anyone's candidate (a coordinate not finite) has none either.
template <int D, class V>
FLOCK_NOINLINE void findSlots(FlockRecord<D, V>& f, const NeighborSearch<D>& s, int32_t j,
                              uint32_t (&slotPlace)[kMaxNeighbors]) {
  const uint32_t self = s.mem.placeOf[j];
  BoidSearch<D> q = boidSearch(f, s, self);
  if (self < s.finite) runSearch(q);
  keepSlots(f, s, j, q.best, slotPlace);
}

// ---- Four boids' slots ------------------------------------------------------------------

// The slots of the boids b at places k … k + 3 searched side by side at width W, where the
// step's search is ordered: each lane's slots as writeSlots leaves them and the places of the
// boids they name, and the slots' distances four lanes wide as the records hold them (the
// sentinel where empty, where the bests hold +inf); a lane whose used slots are all filled
// straight from its keys, any other through keepSlots. False, with no slot written, where the
// four are not searched together (a place past the finite boids, or cells of the grid that do
// not lie close together in one row).
template <Simd W, int D, class V>
FLOCK_INLINE bool findFourSlots(FlockRecord<D, V>& f, const NeighborSearch<D>& s, uint32_t k,
                                BoidRecord<D, V>* const (&b)[kLanes],
                                uint32_t (&slotPlace)[kLanes][kMaxNeighbors],
                                Lanes<W> (&dist)[kMaxNeighbors]) {
  if (!ordered(s) || k + kLanes > s.finite) return false;
  FourSearch<D, W> q = fourSearch<W>(f, s, k);
  if (s.tree) {
    searchTreeFourAvx2(q);
  } else if (!searchGridFourAvx2(q)) {
    return false;
  }
  const BestFour<W>& best = q.best;
  const int n = best.n;
  for (uint32_t l = 0; l < kLanes; ++l) {
    if (!(lane(best.d[n - 1], l) < INFINITY)) {
      keepSlots(f, s, static_cast<int32_t>(b[l] - f.boids), laneBest(best, l), slotPlace[l]);
      continue;
    }
    for (int t = 0; t < n; ++t) {
      const auto key = static_cast<uint64_t>(lane(best.key[t], l));
      b[l]->nbrIndex[t] = static_cast<typename V::Index>(static_cast<int32_t>(key >> 32));
      b[l]->nbrDistSq[t] = lane(best.d[t], l);
      slotPlace[l][t] = static_cast<uint32_t>(key);
    }
  }
  const Lanes<W> sentinel = broadcast<Lanes<W>>(kNeighborSentinel);
  for (int t = 0; t < n; ++t) dist[t] = lesser(best.d[t], sentinel);
  return true;
}

}  // namespace detail

// Builds the grid or the tree from the snapshot positions (prevPos), or leaves the step to the
// scan: when asked to, and (by size) below kTreeMinBoidsFour boids, or searching one boid at a
// time below kTreeMinBoids and when the boids crowd so that the scan would be cheaper.
template <int D, class V>
NeighborSearch<D> prepareNeighborSearch(FlockRecord<D, V>& f, NeighborMethod method,
                                        Simd simd = Simd::best) {
  NeighborSearch<D> s = detail::beginSearch(f, method, simd);
  if (s.gathering) {
    for (int32_t i = 0; i < f.number; ++i) detail::gatherBoid(s, i, f.boids[i].prevPos);
  }
  detail::finishSearch(s, f, method);
  return s;
}

}  // namespace flock

// The same search built in parts on the host's workers, on what this header defines.
#include "parallel.hpp"
