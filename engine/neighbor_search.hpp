// The step's neighbour search: the scan, the tree or the grid, chosen per step by size and by
// what each would cost on the snapshot, and what every method shares: the snapshot in the
// search's order, each boid's slots and the rules read from that copy.
#pragma once

#include <algorithm>
#include <cstdint>

#include "neighbor_grid.hpp"
#include "neighbor_tree.hpp"
#include "neighborhood.hpp"
#include "records.hpp"

namespace flock {
namespace detail {

// The grid is taken while the sum of count² over its cells, per boid, stays below where the
// measured steps of the grid and the tree cross, and from kGridMinBoids boids. Fitted with
// bench/choice_fit.cpp on flocks stepped from their seeds (10,000 and 100,000 boids): spatial
// the demo's flocks cross at about 25 to 35, the centring and small-box flocks at 60 to 70
// (10,000) or beyond 150 (100,000); planar the demo's at about 15, the centring and small-box
// flocks at about 30 (where their cells are mostly empty, while they settle; at 45 to 65 the
// grid is faster as they gather). At 55 and 25 every benchmark scene is within 10 % of the
// faster method. Below about 150 boids spatial and 250 planar the tree is faster than the grid
// on the uniform flock (crossover rows), and the grid is not even counted.
inline constexpr double kGridCrowdingLimit[2] = {25.0, 55.0};  // planar, spatial
inline constexpr uint32_t kGridMinBoids = 256;
// Flocks of kCrowdingSample × kCrowdingStride boids and more are first counted on every
// kCrowdingStride-th boid; an estimate above kCrowdingMargin times the limit takes the tree
// at once. The estimate's spread is far below that margin on the flocks that come near it.
// From 8,192 boids, so that flocks of 10,000 are spared the count too (2 to 4 % of their
// clustered steps); on 4,096 the estimate of an even flock was 27 % off, from 8,192 within 20 %.
inline constexpr uint32_t kCrowdingStride = 16;
inline constexpr uint32_t kCrowdingSample = 512;
inline constexpr double kCrowdingMargin = 2.0;

template <int D>
bool gridIsCheaper(double crowding, uint32_t boids) {
  const double perBoid = crowding / boids;
  return perBoid < kGridCrowdingLimit[D - 2] && boids >= kGridMinBoids;
}

template <int D, Simd W>
void runSearchAt(BoidSearch<D>& q) {
  if (q.s.grid) {
    searchGrid<D, W>(q);
  } else {
    searchTree<D, W>(q);
  }
}

template <int D>
void runSearch(BoidSearch<D>& q) {
  switch (q.s.simd) {
#if defined(FLOCK_HAVE_AVX2)
    case Simd::avx2:
      runSearchAt<D, Simd::avx2>(q);
      return;
#endif
#if defined(FLOCK_HAVE_SSE2)
    case Simd::sse2:
      runSearchAt<D, Simd::sse2>(q);
      return;
#endif
    default:
      runSearchAt<D, Simd::scalar>(q);
  }
}

// Whether the step's search has its own copy of the snapshot, in its own order.
template <int D>
bool ordered(const NeighborSearch<D>& s) {
  return s.tree || s.grid;
}

// Boid j's slots from its best, and the places of the boids they name. Not inlined: inlined
// into orderedNeighbors, the SSE2 steps ran 3 % slower.
template <int D, class V>
FLOCK_NOINLINE void keepSlots(FlockRecord<D, V>& f, const NeighborSearch<D>& s, int32_t j,
                              const NeighborBest& best, uint32_t (&slotRank)[kMaxNeighbors]) {
  BoidRecord<D, V>& bj = f.boids[j];
  writeSlots(bj, best);
  for (int k = 0; k < best.n; ++k) {
    slotRank[k] = k < best.count ? best.rank[k] : s.mem.rankOf[bj.nbrIndex[k]];
  }
}

// Boid j's slots when the step has a tree or a grid, and the places of the boids they name. A boid
// that cannot be anyone's candidate (a coordinate not finite) has none either.
template <int D, class V>
FLOCK_NOINLINE void orderedNeighbors(FlockRecord<D, V>& f, const NeighborSearch<D>& s, int32_t j,
                      uint32_t (&slotRank)[kMaxNeighbors]) {
  const uint32_t self = s.mem.rankOf[j];
  BoidSearch<D> q = boidSearch(f, s, self);
  if (self < s.inTree) runSearch(q);
  keepSlots(f, s, j, q.best, slotRank);
}

// Whether a step at this width searches four boids side by side (neighbor_four.hpp): at AVX2
// only, where the four lanes are one register. At SSE2 width GCC turns the four lanes'
// comparisons into compares lane by lane, and the four-boid walk ran 4 times slower than
// AVX2's, 2.5 times slower than the one-boid walk.
inline bool searchesFour(Simd simd) {
#if defined(FLOCK_HAVE_FOUR) && defined(FLOCK_HAVE_AVX2)
  return simd == Simd::avx2;
#else
  (void)simd;
  return false;
#endif
}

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
  s.mem = treeMemory(f);
  s.nonFinite = static_cast<uint32_t>(f.number);
  s.gathering = true;
  return s;
}

// Gathers boid i, at p, in index order.
template <int D>
void gatherBoid(NeighborSearch<D>& s, int32_t i, const double (&p)[D]) {
  if (hasFinitePosition(p)) {
    TreePoint<D>& t = s.mem.points[s.inTree++];
    for (int a = 0; a < D; ++a) t.p[a] = p[a];
    t.index = i;
  } else {
    s.mem.order[--s.nonFinite] = i;
  }
}

// Boid i's snapshot at place k of the search's order; pos is its prevPos or a copy of it.
template <int D, class V>
void placeBoid(const NeighborSearch<D>& s, const FlockRecord<D, V>& f, uint32_t k, int32_t i,
               const double (&pos)[D]) {
  const BoidRecord<D, V>& b = f.boids[i];
  s.mem.order[k] = i;
  s.mem.rankOf[i] = k;
  for (int a = 0; a < D; ++a) {
    s.mem.column[a][k] = pos[a];
    s.mem.snap[k].pos[a] = pos[a];
    s.mem.snap[k].dir[a] = b.prevDir[a];
  }
}

template <int D, class V>
void placeBoid(const NeighborSearch<D>& s, const FlockRecord<D, V>& f, uint32_t k, int32_t i) {
  placeBoid(s, f, k, i, f.boids[i].prevPos);
}

// The leaves first … end - 1 as placeTree places them, their places ending before endPlace.
template <int D, class V>
void placeLeaves(NeighborSearch<D>& s, const FlockRecord<D, V>& f, uint32_t first, uint32_t end,
                 uint32_t endPlace) {
  constexpr uint32_t kAhead = 16;
  const TreePoint<D>* points = s.mem.points;
#if defined(FLOCK_HAVE_AVX2)
  const bool compact = searchesFour(s.simd);
#endif
  for (uint32_t leaf = first; leaf < end; ++leaf) {
    TreeNode<D>& node = s.mem.nodes[leaf];
    boxOf(points, node.begin, node.end, node);
    uint32_t place[kLeafKeys];  // where each point goes in its leaf, when `ordered`
    bool ordered = false;
#if defined(FLOCK_HAVE_AVX2)
    const uint32_t count = node.end - node.begin;
    if (compact && count > kLanes) {
      compactLeafAvx2(points + node.begin, count, node, place);
      ordered = true;
    }
#endif
    for (uint32_t k = node.begin; k < node.end; ++k) {
#if defined(__GNUC__)
      if (k + kAhead < endPlace) {
        const double* dir = f.boids[points[k + kAhead].index].prevDir;
        __builtin_prefetch(dir);
        __builtin_prefetch(dir + D - 1);
      }
#endif
      const uint32_t at = ordered ? node.begin + place[k - node.begin] : k;
      placeBoid(s, f, at, points[k].index, points[k].p);
    }
  }
}

// The tree's boids at their leaf places, leaf by leaf with each leaf's box, then the inner
// boxes: the positions from the build's points, the headings from the records, which are
// read out of memory order and so fetched some boids ahead. Where the step takes its boids
// four at a time, each leaf's points in an order that keeps each group of four compact.
template <int D, class V>
void placeTree(NeighborSearch<D>& s, const FlockRecord<D, V>& f) {
  placeLeaves(s, f, s.firstLeaf, 2 * s.firstLeaf, s.inTree);
  innerBoxes(s);
}

// Whether the grid may be taken at all for the gathered boids.
template <int D>
bool gridMayServe(const NeighborSearch<D>& s, NeighborMethod method) {
  if (method == NeighborMethod::tree || s.inTree == 0) return false;
  return method != NeighborMethod::bySize || s.inTree >= kGridMinBoids;
}

// Whether the grid's crowding is first estimated from a sample (by size, on large flocks).
template <int D>
bool crowdingSampled(const NeighborSearch<D>& s, NeighborMethod method) {
  return method == NeighborMethod::bySize && s.inTree >= kCrowdingSample * kCrowdingStride;
}

// By size, a sample that shows the shaped grid crowded far past its limit spares the whole
// count: false then.
template <int D>
bool sampleAllowsGrid(NeighborSearch<D>& s, NeighborMethod method) {
  if (crowdingSampled(s, method)) {
    s.crowding = sampledCrowding(s, kCrowdingStride);
    if (s.crowding > kCrowdingMargin * kGridCrowdingLimit[D - 2] * s.inTree) return false;
  }
  return true;
}

// Whether the counted grid serves: when asked for, or (by size) when it is the cheaper.
template <int D>
bool gridServes(const NeighborSearch<D>& s, NeighborMethod method) {
  return method == NeighborMethod::grid || gridIsCheaper<D>(s.crowding, s.inTree);
}

// The snapshot at places begin … end - 1 of the grid's order, reading the records they name,
// fetched some boids ahead.
template <int D, class V>
void placeCells(const NeighborSearch<D>& s, const FlockRecord<D, V>& f, uint32_t begin,
                uint32_t end) {
  constexpr uint32_t kAhead = 16;
  for (uint32_t k = begin; k < end; ++k) {
#if defined(__GNUC__)
    if (k + kAhead < end) {
      const BoidRecord<D, V>* ahead = f.boids + s.mem.order[k + kAhead];
      __builtin_prefetch(ahead->prevPos);
      __builtin_prefetch(ahead->prevDir + D - 1);
    }
#endif
    placeBoid(s, f, k, s.mem.order[k]);
  }
}

// The grid when asked for or (by size) when it is the cheapest, with the finite boids'
// snapshot in its order: each boid's index first put at its place (in index order, so a cell
// keeps its boids in index order), then the places filled in their order, reading the records
// they name, fetched some boids ahead. False when the tree is to serve.
template <int D, class V>
bool placeGrid(NeighborSearch<D>& s, const FlockRecord<D, V>& f, NeighborMethod method) {
  if (!gridMayServe(s, method) || !shapeGrid(s) || !sampleAllowsGrid(s, method)) return false;
  s.crowding = countGrid(s);
  if (!gridServes(s, method)) return false;
  uint32_t* start = s.mem.cellStart;
  for (uint32_t k = 0; k < s.inTree; ++k) {
    s.mem.order[start[s.mem.cellOf[k]]++] = s.mem.points[k].index;
  }
  placeCells(s, f, 0, s.inTree);
  // Each start has moved up to the next cell's.
  for (uint32_t id = s.shape.total; id-- > 1;) start[id] = start[id - 1];
  start[0] = 0;
  s.grid = true;
  return true;
}

// The grid, else the tree with the snapshot in its leaf order.
template <int D, class V>
void buildSearch(NeighborSearch<D>& s, const FlockRecord<D, V>& f, NeighborMethod method) {
  if (placeGrid(s, f, method)) return;
  s.firstLeaf = treeLeaves(s.inTree);
  buildTree(s);
  placeTree(s, f);
}

// The last part of the search, once every boid is gathered, as finishSearch with
// build(s, f, method) building the grid or the tree.
template <int D, class V, class Build>
void finishSearchWith(NeighborSearch<D>& s, FlockRecord<D, V>& f, NeighborMethod method,
                      Build&& build) {
  if (!s.gathering) return;
  const TreeMemory<D>& mem = s.mem;
  const auto n = static_cast<uint32_t>(f.number);
  // The boids that are not finite last, in index order.
  std::reverse(mem.order + s.nonFinite, mem.order + n);
  build(s, f, method);
  for (uint32_t k = s.inTree; k < n; ++k) placeBoid(s, f, k, mem.order[k]);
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
                     buildSearch(search, flock, m);
                   });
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

// The step's search for boid j: the tree or grid when the step built one, else the scan.
template <int D, class V>
void findNeighbors(FlockRecord<D, V>& f, const NeighborSearch<D>& s, int32_t j) {
  if (detail::ordered(s)) {
    uint32_t slotRank[kMaxNeighbors];
    detail::orderedNeighbors(f, s, j, slotRank);
  } else {
    findNeighbors(f, j);
  }
}

namespace detail {

// The local rules of boid j once its slots are found, the neighbours read from the search's
// copy of the snapshot at the places slotRank.
template <int D, class V>
Neighborhood<D> orderedRules(const FlockRecord<D, V>& f, const NeighborSearch<D>& s, int32_t j,
                             const uint32_t (&slotRank)[kMaxNeighbors]) {
  const BoidRecord<D, V>& bj = f.boids[j];
  const SnapPoint<D>* snap = s.mem.snap;
  const SnapPoint<D>& own = snap[s.mem.rankOf[j]];
  return localRulesFrom(f, own.pos, own.dir, bj.boidSpeed, bj.nbrDistSq,
                        [snap, &slotRank](int k) -> SnapshotRef<D> {
                          const SnapPoint<D>& m = snap[slotRank[k]];
                          return {m.pos, m.dir};
                        });
}

}  // namespace detail

// The search, then the local rules, which read the neighbours from the search's copy of the
// snapshot when it has one.
template <int D, class V>
Neighborhood<D> neighborhood(FlockRecord<D, V>& f, const NeighborSearch<D>& s, int32_t j) {
  if (!detail::ordered(s)) {
    findNeighbors(f, j);
    return localRules(f, j);
  }
  uint32_t slotRank[kMaxNeighbors];
  detail::orderedNeighbors(f, s, j, slotRank);
  return detail::orderedRules(f, s, j, slotRank);
}

namespace detail {

// Asks for every cache line of *p ahead of its use; a hint only.
template <class T>
void prefetchForWrite(const T* p) {
#if defined(__GNUC__)
  const char* bytes = reinterpret_cast<const char*>(p);
  for (size_t at = 0; at < sizeof(T); at += 64) __builtin_prefetch(bytes + at, 1);
  __builtin_prefetch(bytes + sizeof(T) - 1, 1);
#else
  (void)p;
#endif
}

}  // namespace detail

// Calls visit(j) once for every boid of the places (or, with no search, the indices) begin …
// end - 1: in the search's order when it has one, so that what one boid's step reads is still
// in cache for the next (its record, out of memory order, is fetched a few boids ahead), else
// in index order. With a group size G above 1 and a search, visitGroup(k) takes the G boids at
// places k … k + G - 1 while G are left (begin a multiple of G), and visit the rest.
template <uint32_t G = 1, int D, class V, class Visit, class VisitGroup>
void forEachBoidIn(const NeighborSearch<D>& s, const FlockRecord<D, V>& f, uint32_t begin,
                   uint32_t end, Visit&& visit, VisitGroup&& visitGroup) {
  if (!detail::ordered(s)) {
    for (auto j = static_cast<int32_t>(begin); j < static_cast<int32_t>(end); ++j) visit(j);
    return;
  }
  constexpr uint32_t kAhead = 8;
  const uint32_t n = end;
  uint32_t k = begin;
  if constexpr (G > 1) {
    for (; k + G <= n; k += G) {
      for (uint32_t l = k + kAhead; l < k + kAhead + G && l < n; ++l) {
        detail::prefetchForWrite(f.boids + s.mem.order[l]);
      }
      visitGroup(k);
    }
  }
  for (; k < n; ++k) {
    if (k + kAhead < n) detail::prefetchForWrite(f.boids + s.mem.order[k + kAhead]);
    visit(s.mem.order[k]);
  }
}

// The same for every boid.
template <uint32_t G = 1, int D, class V, class Visit, class VisitGroup>
void forEachBoid(const NeighborSearch<D>& s, const FlockRecord<D, V>& f, Visit&& visit,
                 VisitGroup&& visitGroup) {
  forEachBoidIn<G>(s, f, 0, static_cast<uint32_t>(f.number), visit, visitGroup);
}

template <int D, class V, class Visit>
void forEachBoid(const NeighborSearch<D>& s, const FlockRecord<D, V>& f, Visit&& visit) {
  forEachBoid(s, f, visit, [](uint32_t) {});
}

}  // namespace flock
