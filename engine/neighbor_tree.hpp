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
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <utility>

#include "lanes.hpp"
#include "neighbor_best.hpp"
#include "neighbor_four.hpp"
#include "search_memory.hpp"

namespace flock {
namespace detail {

// The scan is chosen when it costs less than the tree, both in units of one distance of the
// scan: each distance of the tree at kTreeCandidateCost, plus kTreeBoidCost for each boid's
// search, rules and share of the build (bench/step_bench.cpp). The tree's distances are
// counted on kCostSample boids' searches.
inline constexpr double kTreeCandidateCost = 0.5;
inline constexpr double kTreeBoidCost = 150.0;
inline constexpr uint32_t kCostSample = 32;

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
    nodes[k].axis = 0;
    if (end - begin >= 2) {
      const int32_t a = widestAxis(points + begin, end - begin);
      nodes[k].axis = a;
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

// The part of boxGapSq along axis a alone: at most the whole, each square being at most the
// rounded sum they make, so it passes a box over only where boxGapSq would.
template <int D>
double axisGapSq(const TreeNode<D>& node, const double (&p)[D], int32_t a) {
  const double g = std::max(std::max(node.lo[a] - p[a], p[a] - node.hi[a]), 0.0);
  return g * g;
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
      // The child on the boid's side of the split first; the other is passed over on its gap
      // along the split's axis when that is enough.
      const int32_t a = nodes[node].axis;
      uint32_t nearer = 2 * node;
      uint32_t farther = 2 * node + 1;
      if (q.p[a] - nodes[nearer].hi[a] > nodes[farther].lo[a] - q.p[a]) std::swap(nearer, farther);
      if (!q.best.beyond(axisGapSq(nodes[farther], q.p, a))) {
        const double farBound = boxGapSq(nodes[farther], q.p);
        if (!q.best.beyond(farBound)) stack[pending++] = {farther, farBound};
      }
      if (q.best.beyond(boxGapSq(nodes[nearer], q.p))) {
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
    const TreeNode<D>& beside = nodes[node ^ 1u];
    if (q.best.beyond(axisGapSq(beside, q.p, nodes[node / 2].axis))) continue;
    if (!q.best.beyond(boxGapSq(beside, q.p))) searchSubtree<D, W>(q, node ^ 1u);
  }
}

#if defined(FLOCK_HAVE_FOUR)
// Each lane's bound for the node's box, as boxGapSq gives it.
template <int D>
FLOCK_INLINE Four boxGapFour(const TreeNode<D>& node, const Four (&p)[D]) {
  Four g[D];
  for (int a = 0; a < D; ++a) {
    g[a] = greater(greater(node.lo[a] - p[a], p[a] - node.hi[a]), fourOf(0.0));
  }
  if constexpr (D == 3) {
    return (g[1] * g[1] + g[0] * g[0]) + g[2] * g[2];
  } else {
    return g[0] * g[0] + g[1] * g[1];
  }
}

// The four searches over the whole tree, from the root, the child on the first boid's side of
// each split first; a node is entered while its bound lets a boid enter in some lane.
template <int D, Simd W>
FLOCK_INLINE void searchTreeFourAt(FourSearch<D>& q) {
  const TreeNode<D>* nodes = q.s.mem.nodes;
  double first[D];
  for (int a = 0; a < D; ++a) first[a] = q.p[a][0];
  uint32_t stack[64];
  int pending = 0;
  uint32_t node = 1;
  for (;;) {
    while (node < q.s.firstLeaf) {
      const int32_t a = nodes[node].axis;
      uint32_t nearer = 2 * node;
      uint32_t farther = 2 * node + 1;
      if (first[a] - nodes[nearer].hi[a] > nodes[farther].lo[a] - first[a]) {
        std::swap(nearer, farther);
      }
      stack[pending++] = farther;
      node = nearer;
    }
    if (anyOf<W>(boxGapFour(nodes[node], q.p) <= q.best.limit)) {
      offerFour<D, W>(q, nodes[node].begin, nodes[node].end);
    }
    for (;;) {
      if (pending == 0) return;
      node = stack[--pending];
      if (anyOf<W>(boxGapFour(nodes[node], q.p) <= q.best.limit)) break;
    }
  }
}

template <int D>
FLOCK_NOINLINE void searchTreeFourSse2(FourSearch<D>& q) {
  searchTreeFourAt<D, Simd::sse2>(q);
}

#if defined(FLOCK_HAVE_AVX2)
template <int D>
FLOCK_TARGET_AVX2 FLOCK_NOINLINE void searchTreeFourAvx2(FourSearch<D>& q) {
  searchTreeFourAt<D, Simd::avx2>(q);
}
#endif

// The searches of the boids at places k … k + 3, all in the tree.
template <int D>
void searchTreeFour(FourSearch<D>& q) {
#if defined(FLOCK_HAVE_AVX2)
  if (q.s.simd == Simd::avx2) return searchTreeFourAvx2(q);
#endif
  searchTreeFourSse2(q);
}

#endif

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