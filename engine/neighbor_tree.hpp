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
#include <cstring>
#include <utility>

#include "lanes.hpp"
#include "neighbor_best.hpp"
#include "neighbor_four.hpp"
#include "search_memory.hpp"

namespace flock {
namespace detail {

// Searching one boid at a time, the scan is chosen when it costs less than the tree, both in
// units of one distance of the scan: each distance of the tree at kTreeCandidateCost, plus
// kTreeBoidCost for each boid's search, rules and share of the build (bench/step_bench.cpp).
// The tree's distances are counted on kCostSample boids' searches.
inline constexpr double kTreeCandidateCost = 0.5;
inline constexpr double kTreeBoidCost = 150.0;
inline constexpr uint32_t kCostSample = 32;

// The axis along which the points of a range spread widest, judged on at most 64 of them,
// and their least and greatest coordinates along it.
template <int D>
int32_t widestAxis(const TreePoint<D>* points, uint32_t count, double& low, double& high) {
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
  low = lo[widest];
  high = hi[widest];
  return widest;
}

// A double's bits as an unsigned number that grows with it (-0 just below +0).
inline uint64_t orderedBits(double x) {
  uint64_t u;
  std::memcpy(&u, &x, sizeof u);
  // Negative: every bit flipped; else the sign bit set. No branch: the signs of a flock that
  // straddles zero are a coin toss.
  return u ^ (static_cast<uint64_t>(static_cast<int64_t>(u) >> 63) | (uint64_t{1} << 63));
}

// Keys of one range along one axis: the 32 leading bits of each coordinate's distance from a
// low bound, counted in doubles between them, so that they grow with the coordinate (ties
// only between coordinates fewer than span / 2^32 doubles apart, or beyond the bounds, which
// come from a sample: the middle lies between them).
struct SplitKey {
  uint64_t low = 0;
  int shift = 0;

  uint64_t of(double x) const {
    const uint64_t u = orderedBits(x);
    const uint64_t above = u > low ? u - low : 0;
    return std::min(above >> shift, uint64_t{UINT32_MAX});
  }
};

inline SplitKey splitKey(double lo, double hi) {
  SplitKey k;
  k.low = orderedBits(lo);
  const uint64_t top = orderedBits(hi);
  const uint64_t span = top > k.low ? top - k.low : 0;
  const int bits = static_cast<int>(std::bit_width(span));
  k.shift = bits > 32 ? bits - 32 : 0;
  return k;
}

// The keys below t to the front of [lo, hi), the others behind them, without a branch on the
// keys; gives where those at or above t begin.
inline uint32_t partitionBelow(uint64_t* keys, uint32_t lo, uint32_t hi, uint64_t t) {
  const uint64_t first = keys[lo];
  uint32_t below = lo;
  for (uint32_t i = lo + 1; i < hi; ++i) {
    const uint64_t x = keys[i];
    keys[i - 1] = keys[below];
    keys[below] = x;
    below += x < t ? 1 : 0;
  }
  keys[hi - 1] = keys[below];
  keys[below] = first;
  return below + (first < t ? 1 : 0);
}

// Puts the key of rank k at place k of [lo, hi), the smaller before it, the larger after; the
// keys are distinct. Each pivot is the key of k's rank in a sample spread over the range, so
// that k lies near the edge of the part it falls in and the next part is small: about 1.5
// passes, where medians of three take near 3. Past twice the rounds a halving would take,
// nth_element finishes.
inline void selectKey(uint64_t* keys, uint32_t lo, uint32_t hi, uint32_t k) {
  int rounds = 2 * static_cast<int>(std::bit_width(uint64_t{hi - lo}));
  while (hi - lo > 16) {
    if (--rounds < 0) {
      std::nth_element(keys + lo, keys + k, keys + hi);
      return;
    }
    const uint32_t count = hi - lo;
    const uint32_t size = count >= 4096 ? 127 : count >= 256 ? 31 : 3;
    uint64_t sample[127];
    for (uint32_t t = 0; t < size; ++t) {
      sample[t] = keys[lo + static_cast<uint32_t>((uint64_t{2 * t + 1} * count) / (2 * size))];
    }
    // Rank 1 at least: a pivot above some key of the range leaves both parts one.
    const auto rank = static_cast<uint32_t>(
        std::clamp<uint64_t>((uint64_t{k - lo} * size + count / 2) / count, 1, size - 1));
    std::nth_element(sample, sample + rank, sample + size);
    const uint32_t split = partitionBelow(keys, lo, hi, sample[rank]);
    if (k < split) {
      hi = split;
    } else {
      lo = split;
    }
  }
  // The last few by counting, for each, the keys below it: its place.
  uint64_t last[16];
  const uint32_t n = hi - lo;
  std::copy(keys + lo, keys + hi, last);
  for (uint32_t i = 0; i < n; ++i) {
    uint32_t below = 0;
    for (uint32_t j = 0; j < n; ++j) below += last[j] < last[i] ? 1 : 0;
    keys[lo + below] = last[i];
  }
}

// The box of points [begin, end).
template <int D>
void boxOf(const TreePoint<D>* points, uint32_t begin, uint32_t end, TreeNode<D>& node) {
  double lo[D];
  double hi[D];
  for (int a = 0; a < D; ++a) {
    lo[a] = INFINITY;
    hi[a] = -INFINITY;
  }
  for (uint32_t r = begin; r < end; ++r) {
    for (int a = 0; a < D; ++a) {
      lo[a] = std::min(lo[a], points[r].p[a]);
      hi[a] = std::max(hi[a], points[r].p[a]);
    }
  }
  for (int a = 0; a < D; ++a) {
    node.lo[a] = lo[a];
    node.hi[a] = hi[a];
  }
}

// Where a range of `count` boids splits: at the whole number of groups of four nearest its
// middle. The step takes the places four at a time from 0, and a group that lies in one leaf
// walks less than one across two (3 to 8 % faster steps). A child gets at most 2 more than
// half, a multiple of four, so no child of a range that fits its subtree overfills its own.
static_assert(kLeafBoids % 4 == 0);
inline uint32_t splitPlace(uint32_t count) {
  return count < 8 ? count / 2 : (count / 2 + 2) & ~3u;
}

inline constexpr uint32_t kLeafKeys = (kLeafBoids + 7) & ~7u;  // a leaf's places, eights

#if defined(FLOCK_HAVE_AVX2)
// A point's place within its leaf, in the bits of a key below its coordinate's bits, and those
// below the half's (bit 30: the keys stay positive, as the signed compares want them).
inline constexpr int kLeafPlaceBits = std::bit_width(kLeafBoids - 1);
inline constexpr int kLeafCoordBits = 30 - kLeafPlaceBits;

// Each key's rank among the n distinct keys, each key against B eights of them a turn.
template <uint32_t B>
FLOCK_TARGET_AVX2 FLOCK_INLINE void leafRanksOf(const int32_t (&keys)[kLeafKeys], uint32_t n,
                                                uint32_t (&rank)[kLeafKeys]) {
  __m256i own[B];
  __m256i below[B];
  for (uint32_t b = 0; b < B; ++b) {
    own[b] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(keys + 8 * b));
    below[b] = _mm256_setzero_si256();
  }
  for (uint32_t j = 0; j < n; ++j) {
    const __m256i key = _mm256_set1_epi32(keys[j]);
    for (uint32_t b = 0; b < B; ++b)
      below[b] = _mm256_sub_epi32(below[b], _mm256_cmpgt_epi32(own[b], key));
  }
  for (uint32_t b = 0; b < B; ++b) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(rank + 8 * b), below[b]);
  }
}

static_assert(kLeafKeys <= 32, "a leaf's keys in four registers at most");
FLOCK_TARGET_AVX2 inline void leafRanksAvx2(int32_t (&keys)[kLeafKeys], uint32_t n,
                                            uint32_t (&rank)[kLeafKeys]) {
  for (uint32_t k = n; k < kLeafKeys; ++k) keys[k] = INT32_MAX;  // below none
  switch ((n + 7) / 8) {
    case 1:
      return leafRanksOf<1>(keys, n, rank);
    case 2:
      return leafRanksOf<2>(keys, n, rank);
    case 3:
      return leafRanksOf<3>(keys, n, rank);
    default:
      return leafRanksOf<kLeafKeys / 8>(keys, n, rank);
  }
}

// The places within a leaf of its n points (box: theirs) that make each group of four the step
// takes compact, so that the four's walk enters fewer leaves: halved at a whole number of
// groups of four along the box's widest axis, each half then in order along the widest axis
// the halving leaves. Coordinates are taken to kLeafCoordBits over the box, the point's own
// place breaking ties: the order needs only to be compact, as any order within a leaf gives
// the same slots.
template <int D>
FLOCK_TARGET_AVX2 void compactLeafAvx2(const TreePoint<D>* points, uint32_t n,
                                       const TreeNode<D>& box, uint32_t (&place)[kLeafKeys]) {
  double half[D];  // the box's extents, halved as widestAxis halves them
  for (int a = 0; a < D; ++a) half[a] = box.hi[a] * 0.5 - box.lo[a] * 0.5;
  int32_t first = 0;
  for (int a = 1; a < D; ++a) first = half[a] > half[first] ? a : first;
  double wide[D];  // what each axis spans once the widest is halved
  for (int a = 0; a < D; ++a) wide[a] = a == first ? half[a] * 0.5 : half[a];
  int32_t second = 0;
  for (int a = 1; a < D; ++a) second = wide[a] > wide[second] ? a : second;
  constexpr double kTop = (1 << kLeafCoordBits) - 1;
  auto coords = [&](int32_t a) {  // coordinate k along a, as a key's bits
    const double lo = box.lo[a] * 0.5;
    const double scale = half[a] > 0x1p-900 ? kTop / half[a] : 0.0;
    return [=](uint32_t k) {
      const double x = std::min((points[k].p[a] * 0.5 - lo) * scale, kTop);
      return static_cast<int32_t>(x) << kLeafPlaceBits | static_cast<int32_t>(k);
    };
  };
  int32_t keys[kLeafKeys];
  int32_t then[kLeafKeys];
  const auto along = coords(first);
  const auto within = coords(second);
  for (uint32_t k = 0; k < n; ++k) {
    keys[k] = along(k);
    then[k] = within(k);
  }
  leafRanksAvx2(keys, n, place);
  const uint32_t mid = splitPlace(n);
  for (uint32_t k = 0; k < n; ++k) keys[k] = static_cast<int32_t>(place[k] >= mid) << 30 | then[k];
  leafRanksAvx2(keys, n, place);
}
#endif

// Splits every inner node's range at its middle place along the axis of widest spread, a
// level at a time, parents before children: each range's keys along that axis (each with the
// point's place in the range) are selected about the middle, then the points copied in that
// order to the other buffer. The snapshot array is that buffer until the boids are placed.
// The boxes come after, from the leaves up (innerBoxes).
template <int D>
void buildTree(NeighborSearch<D>& s) {
  static_assert(sizeof(SnapPoint<D>) >= sizeof(TreePoint<D>) &&
                alignof(SnapPoint<D>) >= alignof(TreePoint<D>));
  TreeNode<D>* nodes = s.mem.nodes;
  TreePoint<D>* from = s.mem.points;
  TreePoint<D>* to = reinterpret_cast<TreePoint<D>*>(s.mem.snap);
  uint64_t* keys = s.mem.splitKeys;
  nodes[1].begin = 0;
  nodes[1].end = s.inTree;
  for (uint32_t level = 1; level < s.firstLeaf; level *= 2) {
    for (uint32_t k = level; k < 2 * level; ++k) {
      TreeNode<D>& node = nodes[k];
      const uint32_t begin = node.begin;
      const uint32_t end = node.end;
      const uint32_t count = end - begin;
      const uint32_t mid = begin + splitPlace(count);
      nodes[2 * k].begin = begin;
      nodes[2 * k].end = mid;
      nodes[2 * k + 1].begin = mid;
      nodes[2 * k + 1].end = end;
      node.axis = 0;
      if (count < 2) {
        std::copy(from + begin, from + end, to + begin);
        continue;
      }
      double low, high;
      const int32_t a = widestAxis(from + begin, count, low, high);
      node.axis = a;
      const SplitKey key = splitKey(low, high);
      for (uint32_t r = 0; r < count; ++r) keys[r] = key.of(from[begin + r].p[a]) << 32 | r;
      selectKey(keys, 0, count, mid - begin);
      for (uint32_t r = 0; r < count; ++r) {
        to[begin + r] = from[begin + static_cast<uint32_t>(keys[r])];
      }
    }
    std::swap(from, to);
  }
  if (from != s.mem.points) std::copy(from, from + s.inTree, s.mem.points);
}

// The inner nodes' boxes from their children's, once the leaves have theirs.
template <int D>
void innerBoxes(NeighborSearch<D>& s) {
  TreeNode<D>* nodes = s.mem.nodes;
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
  return gapSq(g);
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
  bool firstLeaf = true;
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
    if (firstLeaf) {
      offerFourEvery<D, W>(q, nodes[node].begin, nodes[node].end);
      firstLeaf = false;
    } else if (anyOf<W>(boxGapFour(nodes[node], q.p) <= q.best.limit)) {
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