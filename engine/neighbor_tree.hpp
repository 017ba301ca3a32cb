// The nearest-neighbour search of large flocks: a k-d tree over the step's snapshot
// positions, rebuilt every step, each boid's search descending to the leaves nearest it first.
//
// It fills exactly the slots the scan (findNeighbors) fills. The scan keeps, of the boids
// i != j whose squared distance d is below the sentinel (a NaN never is), the first n by
// (d, index); when only m < n such boids exist, slot m + t ends with the sentinel and the
// index slot t held before the call. The tree finds the same first n from fewer distances,
// each computed as the scan computes it, and writes the slots by that rule. It passes a
// subtree over only when a lower bound that holds for the rounded distances of all its boids
// shows that none of them can enter.
//
// The tree splits each range of boids at its median on the axis of widest spread, so that its
// leaves follow the flock's density however the boids cluster. It also lays the snapshot out
// in leaf order, where the step reads it. Its memory sits behind the boid array in the same
// block (arrayBytes), so a step allocates nothing and a resize of the array resizes it too.
#pragma once

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "lanes.hpp"
#include "neighborhood.hpp"
#include "records.hpp"

namespace flock {

// How a step finds neighbours: by flock size and crowding (what flockStep does), or always one
// method.
enum class NeighborMethod { bySize, scan, tree, grid };

// Below this many boids the scan is the faster method (bench/step_bench.cpp, docs/engine.md).
inline constexpr int32_t kTreeMinBoids = 128;

namespace detail {

// Boids in a leaf at most: measured against 8 and 16, 32 steps clustered flocks 3 to 22 %
// faster (more distances four at a time, fewer levels to walk).
inline constexpr uint32_t kLeafBoids = 32;
inline constexpr uint32_t kNonFinite = UINT32_MAX;  // never anyone's candidate

// The scan is chosen when it costs less than the tree, both in units of one distance of the
// scan: each distance of the tree at kTreeCandidateCost, plus kTreeBoidCost for each boid's
// search, rules and share of the build (bench/step_bench.cpp). The tree's distances are
// counted on kCostSample boids' searches.
inline constexpr double kTreeCandidateCost = 0.5;
inline constexpr double kTreeBoidCost = 150.0;
inline constexpr uint32_t kCostSample = 32;

// ---- Memory -----------------------------------------------------------------------------

// One boid's snapshot, in leaf order.
template <int D>
struct SnapPoint {
  double pos[D];
  double dir[D];
};

// A boid's position while the tree is built.
template <int D>
struct TreePoint {
  double p[D];
  int32_t index;
};

// A node of the tree, numbered from 1 as in a heap (children 2k and 2k + 1); every leaf is at
// the same depth. Its boids are the places begin … end - 1 of the leaf order, and lo, hi the
// box of their positions (empty: lo above hi).
template <int D>
struct TreeNode {
  double lo[D];
  double hi[D];
  uint32_t begin;
  uint32_t end;
};

// Leaves below which the tree of `count` boids ends (a power of two).
inline uint32_t treeLeaves(size_t count) {
  uint32_t leaves = 1;
  while (static_cast<size_t>(leaves) * kLeafBoids < count) leaves *= 2;
  return leaves;
}

// Cells a grid of `count` boids may have: one per two boids, and one at least.
inline size_t gridCellCapacity(size_t count) { return count / 2 + 1; }

// Bytes behind the boid array: the positions one array per axis (padded for the lanes), the
// snapshot and the build's points, the nodes, the grid's slab bounds (one pair per slab, and
// every axis has fewer slabs than the grid has cells plus D), then the 32-bit arrays: the
// boid at each place of the search's order, each boid's place, its grid cell, and the grid's
// cell starts.
template <int D>
size_t treeBytes(size_t count) {
  const size_t cells = gridCellCapacity(count);
  return (static_cast<size_t>(D) * (count + kLanes - 1)) * sizeof(double) +
         count * (sizeof(SnapPoint<D>) + sizeof(TreePoint<D>) + 3 * sizeof(uint32_t)) +
         2 * static_cast<size_t>(treeLeaves(count)) * sizeof(TreeNode<D>) +
         2 * (cells + D) * sizeof(double) + (cells + 1) * sizeof(uint32_t);
}

template <int D>
struct TreeMemory {
  double* column[D];
  SnapPoint<D>* snap;
  TreePoint<D>* points;
  TreeNode<D>* nodes;
  int32_t* order;
  uint32_t* rankOf;
  uint32_t* cellOf;     // the grid's cell of each gathered point
  double* slabs;        // the grid's slab bounds
  uint32_t* cellStart;  // the grid's first place of each cell, and one past the last
};

template <int D, class V>
TreeMemory<D> treeMemory(FlockRecord<D, V>& f) {
  const size_t n = static_cast<size_t>(f.number);
  TreeMemory<D> m;
  auto* at = reinterpret_cast<double*>(f.boids + n);
  for (int a = 0; a < D; ++a) {
    m.column[a] = at;
    at += n + kLanes - 1;
  }
  m.snap = reinterpret_cast<SnapPoint<D>*>(at);
  m.points = reinterpret_cast<TreePoint<D>*>(m.snap + n);
  m.nodes = reinterpret_cast<TreeNode<D>*>(m.points + n);
  m.slabs = reinterpret_cast<double*>(m.nodes + 2 * static_cast<size_t>(treeLeaves(n)));
  m.order = reinterpret_cast<int32_t*>(m.slabs + 2 * (gridCellCapacity(n) + D));
  m.rankOf = reinterpret_cast<uint32_t*>(m.order + n);
  m.cellOf = m.rankOf + n;
  m.cellStart = m.cellOf + n;
  return m;
}

}  // namespace detail

// The largest count whose array and tree fit size_t.
template <int D, class V>
size_t maxArrayCount() {
  constexpr size_t kPerBoid = sizeof(BoidRecord<D, V>) + D * sizeof(double) +
                              sizeof(detail::SnapPoint<D>) + sizeof(detail::TreePoint<D>) +
                              5 * sizeof(uint32_t) + 4 * sizeof(detail::TreeNode<D>) +
                              2 * sizeof(double);
  return (SIZE_MAX - 4096) / kPerBoid;
}

// The one block of a flock of `count` boids: the boids, then their tree or grid.
template <int D, class V>
size_t arrayBytes(size_t count) {
  return count * sizeof(BoidRecord<D, V>) + detail::treeBytes<D>(count);
}

// ---- The tree of one step ---------------------------------------------------------------

// A uniform grid over the box of the finite boids, cells numbered with x fastest. Slab t of
// axis a holds the boids of cell coordinate t on that axis; below(a, t) is the largest
// coordinate of a boid in slabs 0 … t (-inf when they are empty), above(a, t) the smallest in
// slabs t … (+inf), both data values, so the bounds they give need no margin.
template <int D>
struct GridShape {
  int32_t cells[D];
  double lo[D];
  double inv[D];  // cells per unit length; 0 on an axis of one cell
  uint32_t total;
  double* below[D];
  double* above[D];
};

template <int D>
struct NeighborSearch {
  bool tree = false;  // a tree serves every boid this step
  bool grid = false;  // a grid does; neither: the scan
  GridShape<D> shape{};
  double crowding = 0.0;  // the grid's sum of count² over its cells, once counted
  Simd simd = Simd::scalar;
  detail::TreeMemory<D> mem{};
  uint32_t firstLeaf = 1;  // the leaves are nodes firstLeaf … 2 firstLeaf - 1
  uint32_t inTree = 0;     // the finite boids, the first inTree places of the leaf order
  uint32_t nonFinite = 0;  // while gathering: where the boids that are not finite begin
  bool gathering = false;
};

namespace detail {

template <int D>
bool hasFinitePosition(const double (&p)[D]) {
  for (int a = 0; a < D; ++a) {
    if (!std::isfinite(p[a])) return false;
  }
  return true;
}

// The axis along which the points of a range spread widest, judged on at most 64 of them.
template <int D>
int32_t widestAxis(const TreePoint<D>* points, uint32_t count) {
  const uint32_t stride = count > 64 ? count / 64 : 1;
  double lo[D], hi[D];
  for (int a = 0; a < D; ++a) lo[a] = hi[a] = points[0].p[a];
  for (uint32_t k = stride; k < count; k += stride) {
    for (int a = 0; a < D; ++a) {
      lo[a] = std::min(lo[a], points[k].p[a]);
      hi[a] = std::max(hi[a], points[k].p[a]);
    }
  }
  int32_t widest = 0;
  for (int a = 1; a < D; ++a) {
    // Halved, so that spreads near the largest double compare without overflowing.
    if (hi[a] * 0.5 - lo[a] * 0.5 > hi[widest] * 0.5 - lo[widest] * 0.5) widest = a;
  }
  return widest;
}

// Splits every inner node's range at its middle place, the points partitioned about the median
// on the axis of widest spread, parents before children; then the boxes, children before
// parents.
template <int D>
void buildTree(NeighborSearch<D>& s) {
  TreeNode<D>* nodes = s.mem.nodes;
  TreePoint<D>* points = s.mem.points;
  nodes[1].begin = 0;
  nodes[1].end = s.inTree;
  for (uint32_t k = 1; k < s.firstLeaf; ++k) {
    const uint32_t begin = nodes[k].begin;
    const uint32_t end = nodes[k].end;
    const uint32_t mid = begin + (end - begin) / 2;
    if (end - begin >= 2) {
      const int32_t a = widestAxis(points + begin, end - begin);
      std::nth_element(points + begin, points + mid, points + end,
                       [a](const TreePoint<D>& l, const TreePoint<D>& r) { return l.p[a] < r.p[a]; });
    }
    nodes[2 * k].begin = begin;
    nodes[2 * k].end = mid;
    nodes[2 * k + 1].begin = mid;
    nodes[2 * k + 1].end = end;
  }
  for (uint32_t k = s.firstLeaf; k < 2 * s.firstLeaf; ++k) {
    TreeNode<D>& leaf = nodes[k];
    for (int a = 0; a < D; ++a) {
      leaf.lo[a] = INFINITY;
      leaf.hi[a] = -INFINITY;
    }
    for (uint32_t r = leaf.begin; r < leaf.end; ++r) {
      for (int a = 0; a < D; ++a) {
        leaf.lo[a] = std::min(leaf.lo[a], points[r].p[a]);
        leaf.hi[a] = std::max(leaf.hi[a], points[r].p[a]);
      }
    }
  }
  for (uint32_t k = s.firstLeaf - 1; k >= 1; --k) {
    for (int a = 0; a < D; ++a) {
      nodes[k].lo[a] = std::min(nodes[2 * k].lo[a], nodes[2 * k + 1].lo[a]);
      nodes[k].hi[a] = std::max(nodes[2 * k].hi[a], nodes[2 * k + 1].hi[a]);
    }
  }
}

}  // namespace detail

namespace detail {

// ---- The search of one boid -------------------------------------------------------------

// The best candidates so far, in the scan's order: by distance, then by index.
struct NeighborBest {
  double d[kMaxNeighbors];
  int32_t i[kMaxNeighbors];
  uint32_t rank[kMaxNeighbors];  // the candidate's place in leaf order
  int n = 0;
  int count = 0;
  // The largest distance that may still enter (at the last slot's, only a lower index).
  double limit = kBelowSentinel;

  static constexpr double kBelowSentinel = 4294967294.9999995;  // the double before it

  explicit NeighborBest(int slots) : n(slots) {}

  // True when no boid at a rounded distance of at least lb can still enter.
  bool beyond(double lb) const { return count == n ? lb > limit : lb >= kNeighborSentinel; }
  bool ahead(double dist, int32_t index, int k) const {
    return dist < d[k] || (dist == d[k] && index < i[k]);
  }
  // Call only with dist <= limit (so never a NaN).
  void offer(double dist, int32_t index, uint32_t at) {
    int k = count;
    if (count < n) {
      ++count;
    } else if (ahead(dist, index, n - 1)) {
      k = n - 1;
    } else {
      return;
    }
    while (k > 0 && ahead(dist, index, k - 1)) {
      d[k] = d[k - 1];
      i[k] = i[k - 1];
      rank[k] = rank[k - 1];
      --k;
    }
    d[k] = dist;
    i[k] = index;
    rank[k] = at;
    if (count == n) limit = d[n - 1];
  }
};
// The double before the sentinel: one unit in the last place (2^-21 between 2^31 and 2^32)
// below it. Written as a difference, which every compiler evaluates as a constant.
static_assert(NeighborBest::kBelowSentinel < kNeighborSentinel &&
              kNeighborSentinel - NeighborBest::kBelowSentinel == 0x1p-21);

// The slots the scan leaves: the m found first, then the sentinel with the indices the
// used slots held before, each moved up by m.
template <int D, class V>
void writeSlots(BoidRecord<D, V>& b, const NeighborBest& best) {
  const int m = best.count;
  for (int k = best.n - 1; k >= m; --k) {
    b.nbrIndex[k] = b.nbrIndex[k - m];
    b.nbrDistSq[k] = kNeighborSentinel;
  }
  for (int k = 0; k < m; ++k) {
    b.nbrIndex[k] = static_cast<typename V::Index>(best.i[k]);
    b.nbrDistSq[k] = best.d[k];
  }
}

// A distance below every rounded squaredDistance from p to a boid whose gap on each axis is
// at least g: the same sum of the same squares, and rounding is monotone.
template <int D>
double gapSq(const double (&g)[D]) {
  static constexpr double kZero[D] = {};
  return squaredDistance(g, kZero);
}

// What the search of one boid needs: the tree, the boid's place and position, its best, and
// how many distances it computed.
template <int D>
struct BoidSearch {
  const NeighborSearch<D>& s;
  Columns<D> columns;
  const double (&p)[D];
  uint32_t self;  // the boid's own place, never its own candidate
  NeighborBest best;
  uint32_t distances = 0;
};

// Offers the boids at places begin … end - 1, four at a time.
template <int D, Simd W>
void offerRange(BoidSearch<D>& q, uint32_t begin, uint32_t end) {
  q.distances += end - begin;
  for (uint32_t k = begin; k < end; k += kLanes) {
    double d[kLanes];
    uint32_t mask;
#if defined(FLOCK_HAVE_SSE2)
    if constexpr (W == Simd::sse2) {
      mask = distances4Sse2(q.columns, k, q.p, q.best.limit, d);
    } else
#endif
    {
      mask = distances4Scalar(q.columns, k, q.p, q.best.limit, d);
    }
    if (end - k < kLanes) mask &= (1u << (end - k)) - 1;
    if (q.self - k < kLanes) mask &= ~(1u << (q.self - k));
    while (mask != 0) {
      const auto l = static_cast<uint32_t>(std::countr_zero(mask));
      mask &= mask - 1;
      if (d[l] <= q.best.limit) q.best.offer(d[l], q.s.mem.order[k + l], k + l);
    }
  }
}

// A distance below every rounded distance from p to a boid in the node's box: per axis the
// difference from p to the box's nearer bound, which is a boid's coordinate and so exact; a
// rounded difference is monotone, so it bounds every rounded difference to the boids inside.
// (At most one of the two differences is positive, and neither is a NaN: p is finite.)
template <int D>
double boxGapSq(const TreeNode<D>& node, const double (&p)[D]) {
  double g[D];
  for (int a = 0; a < D; ++a) g[a] = std::max(std::max(node.lo[a] - p[a], p[a] - node.hi[a]), 0.0);
  return gapSq(g);
}

// Searches the subtree of `top`: down through the child whose box is nearer, then back to each
// child passed on the way whose bound still lets a boid enter.
template <int D, Simd W>
void searchSubtree(BoidSearch<D>& q, uint32_t top) {
  struct Pending {
    uint32_t node;
    double bound;
  };
  Pending stack[40];  // one per level, and a tree has at most 32
  int pending = 0;
  const TreeNode<D>* nodes = q.s.mem.nodes;
  uint32_t node = top;
  for (;;) {
    bool reached = true;
    while (node < q.s.firstLeaf) {
      uint32_t nearer = 2 * node;
      uint32_t farther = 2 * node + 1;
      double nearBound = boxGapSq(nodes[nearer], q.p);
      double farBound = boxGapSq(nodes[farther], q.p);
      if (farBound < nearBound) {
        std::swap(nearer, farther);
        std::swap(nearBound, farBound);
      }
      if (!q.best.beyond(farBound)) stack[pending++] = {farther, farBound};
      if (q.best.beyond(nearBound)) {
        reached = false;
        break;
      }
      node = nearer;
    }
    if (reached) offerRange<D, W>(q, nodes[node].begin, nodes[node].end);
    for (;;) {
      if (pending == 0) return;
      const Pending next = stack[--pending];
      if (q.best.beyond(next.bound)) continue;
      node = next.node;
      break;
    }
  }
}

// The search of a boid in the tree: its own leaf first, then, on the way up to the root, the
// subtree beside each node passed whose box still lets a boid enter. Every other leaf lies in
// one of those subtrees.
template <int D, Simd W>
void searchTree(BoidSearch<D>& q) {
  const TreeNode<D>* nodes = q.s.mem.nodes;
  uint32_t node = 1;
  while (node < q.s.firstLeaf) node = q.self < nodes[2 * node].end ? 2 * node : 2 * node + 1;
  offerRange<D, W>(q, nodes[node].begin, nodes[node].end);
  for (; node > 1; node /= 2) {
    const uint32_t beside = node ^ 1u;
    if (!q.best.beyond(boxGapSq(nodes[beside], q.p))) searchSubtree<D, W>(q, beside);
  }
}

template <int D, class V>
BoidSearch<D> boidSearch(const FlockRecord<D, V>& f, const NeighborSearch<D>& s, uint32_t self) {
  BoidSearch<D> q{s, {}, s.mem.snap[self].pos, self,
                  NeighborBest(f.neighbors < kMaxNeighbors ? f.neighbors : kMaxNeighbors)};
  for (int a = 0; a < D; ++a) q.columns.axis[a] = s.mem.column[a];
  return q;
}

// The distances the searches of kCostSample boids, spread over the leaf order, computed,
// scaled to the whole flock.
template <int D, class V>
double sampledDistances(const FlockRecord<D, V>& f, const NeighborSearch<D>& s) {
  if (s.inTree == 0) return 0.0;
  const uint32_t sample = std::min(kCostSample, s.inTree);
  double total = 0.0;
  for (uint32_t t = 0; t < sample; ++t) {
    BoidSearch<D> q = boidSearch(f, s, static_cast<uint32_t>(uint64_t{t} * s.inTree / sample));
    searchTree<D, Simd::sse2>(q);
    total += q.distances;
  }
  return total / sample * static_cast<double>(s.inTree);
}

// Whether the scan costs less than the tree would for this flock.
inline bool scanIsCheaper(double treeDistances, int32_t number) {
  const double n = static_cast<double>(number);
  return kTreeCandidateCost * treeDistances + kTreeBoidCost * n > n * n;
}

}  // namespace detail
}  // namespace flock
