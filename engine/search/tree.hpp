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
// in leaf order, where the step reads it.
#pragma once

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <utility>

#include "best.hpp"
#include "four.hpp"
#include "memory.hpp"
#include "records.hpp"
#include "simd/lanes.hpp"

namespace flock {
namespace detail {

// The axis along which the box lo … hi is widest, the first of equal ones.
template <int D>
int32_t widestOf(const double (&lo)[D], const double (&hi)[D]) {
  int32_t widest = 0;
  for (int a = 1; a < D; ++a) {
    // Halved, so that spreads near the largest double compare without overflowing.
    if (hi[a] * 0.5 - lo[a] * 0.5 > hi[widest] * 0.5 - lo[widest] * 0.5) widest = a;
  }
  return widest;
}

// The axis along which the points of a range spread widest, judged on 16 to 31 of them (64
// to 127 gave the same distances and a slower build), or on all when those lie at one point
// (a range mostly of duplicates would else split by place alone), and their least and
// greatest coordinates along it.
template <int D>
int32_t widestAxis(const SearchPoint<D>* points, uint32_t count, double& low, double& high) {
  double lo[D], hi[D];
  const uint32_t stride = count > 16 ? count / 16 : 1;
  boundsOf(points, count, stride, lo, hi);
  int32_t widest = widestOf(lo, hi);
  if (stride > 1 && !(lo[widest] < hi[widest])) {
    boundsOf(points, count, 1, lo, hi);
    widest = widestOf(lo, hi);
  }
  low = lo[widest];
  high = hi[widest];
  return widest;
}

// Keys of one range along one axis: the coordinate's place between a low and a high bound,
// in fixed point (`coordBits` bits, truncated, clamped at both bounds), above the point's
// place in the range (`placeBits` bits). Each step rounds monotonically, so the keys grow with
// the coordinates: ties only between coordinates less than a step apart or beyond the bounds,
// which come from a sample (the middle lies between them); the bounds need only that each box
// is the box of its boids. Halved, so that spans near the largest double do not overflow.
struct SplitKey {
  double low = 0.0;    // the low bound, halved
  double scale = 0.0;  // steps per halved unit
  double top = 0.0;    // the largest coordinate, 2^coordBits - 1
  int placeBits = 32;

  double coordinate(double x) const {
    return std::min(std::max((x * 0.5 - low) * scale, 0.0), top);
  }
};

inline SplitKey splitKey(double lo, double hi, int coordBits, int placeBits) {
  SplitKey k;
  k.low = lo * 0.5;
  const double span = hi * 0.5 - k.low;
  const double steps = std::ldexp(1.0, coordBits);
  // A span too narrow for its steps to be a double gives every point past lo the top.
  k.scale = span > 0.0 ? std::min(steps / span, 0x1p1000) : 0.0;
  k.top = steps - 1.0;
  k.placeBits = placeBits;
  return k;
}

// Ranges of at most kNarrowKeys points select on 32-bit keys: the place in the low bits, the
// coordinate in the rest but the sign; longer ones on 64-bit keys, the coordinate in 31 bits.
inline constexpr uint32_t kNarrowKeys = 65536;

template <class K>
SplitKey rangeKey(double lo, double hi, uint32_t count) {
  if constexpr (sizeof(K) == 4) {
    const int placeBits = static_cast<int>(std::bit_width(count - 1));
    return splitKey(lo, hi, 31 - placeBits, placeBits);
  } else {
    return splitKey(lo, hi, 31, 32);
  }
}

// The keys of points [0, count) along axis a.
template <class K, int D>
void fillKeys(const SearchPoint<D>* points, uint32_t count, int32_t a, const SplitKey& key,
              K* keys) {
  uint32_t r = vectorKeys(points, count, a, key.low, key.scale, key.top, key.placeBits, keys);
  for (; r < count; ++r) {
    const auto c = static_cast<K>(static_cast<int32_t>(key.coordinate(points[r].p[a])));
    keys[r] = static_cast<K>(c << key.placeBits | r);
  }
}

// Each of the n < 2^31 keys [lo, lo + n) put at its place by counting the keys below it, W at
// a time (V: W lanes of 32-bit keys below 2^31, or one key of any width).
template <class K, class V>
FLOCK_INLINE void placeByRank(K* keys, uint32_t lo, uint32_t n) {
  constexpr uint32_t W = sizeof(V) / sizeof(K);
  constexpr uint32_t kMost = 128;
  K last[kMost + W];
  std::copy(keys + lo, keys + lo + n, last);
  if constexpr (W > 1) {
    using Lane = std::remove_reference_t<decltype(V{}[0])>;
    for (uint32_t i = n; i < n + W; ++i) last[i] = static_cast<K>(INT32_MAX);  // above them all
    for (uint32_t i = 0; i < n; i += W) {
      V block;
      std::memcpy(&block, last + i, sizeof block);
      V below{};
      for (uint32_t j = 0; j < n; ++j) below -= static_cast<Lane>(last[j]) < block;  // -1 each
      for (uint32_t l = 0; l < W && i + l < n; ++l)
        keys[lo + static_cast<uint32_t>(below[l])] = last[i + l];
    }
  } else {
    for (uint32_t i = 0; i < n; ++i) {
      uint32_t below = 0;
      for (uint32_t j = 0; j < n; ++j) below += last[j] < last[i] ? 1 : 0;
      keys[lo + below] = last[i];
    }
  }
}

// Puts the key of rank k at place k of [lo, hi), the smaller before it, the larger after; the
// keys are distinct. Each pivot is the key of k's rank (rounded down) in a sample spread over
// the range, so that k lies near the edge of the part it falls in and the next part is small:
// fewer passes than medians of three take. (Rounded to nearest, a sample of three gave its
// greatest key for the middle, and small ranges took longer.) Past twice the rounds a halving
// would take, nth_element finishes. The last `window` keys or fewer are placed by counting
// (placeByRank, V lanes at a time); `partition` is the step (KeyPartition's contract).
template <class K, class V = K, class Partition = KeyPartition<Simd::scalar>>
FLOCK_INLINE void selectKey(K* keys, uint32_t lo, uint32_t hi, uint32_t k, uint32_t window = 16,
                            Partition partition = {}) {
  int rounds = 2 * static_cast<int>(std::bit_width(uint64_t{hi - lo}));
  while (hi - lo > window) {
    if (--rounds < 0) {
      std::nth_element(keys + lo, keys + k, keys + hi);
      return;
    }
    const uint32_t count = hi - lo;
    const uint32_t size = count >= 4096 ? 127 : count >= 256 ? 31 : 3;
    K sample[127];
    for (uint32_t t = 0; t < size; ++t) {
      sample[t] = keys[lo + static_cast<uint32_t>((uint64_t{2 * t + 1} * count) / (2 * size))];
    }
    // Rank 1 at least: a pivot above some key of the range leaves both parts one.
    const auto rank =
        static_cast<uint32_t>(std::clamp<uint64_t>(uint64_t{k - lo} * size / count, 1, size - 1));
    std::nth_element(sample, sample + rank, sample + size);
    const uint32_t split = partition(keys, lo, hi, sample[rank]);
    if (k < split) {
      hi = split;
    } else {
      lo = split;
    }
  }
  placeByRank<K, V>(keys, lo, hi - lo);
}

// The narrow keys' selection at each width. `keys` has room for count + 8 more behind them.
FLOCK_TARGET_AVX2 FLOCK_NOINLINE inline void selectNarrowAvx2(uint32_t* keys, uint32_t count,
                                                              uint32_t k) {
  selectKey<uint32_t, KeyBlock<Simd::avx2>>(keys, 0, count, k, 32,
                                            KeyPartition<Simd::avx2>{keys + count});
}

inline void selectNarrow(uint32_t* keys, uint32_t count, uint32_t k, Simd simd) {
  if (kBuilt<Simd::avx2> && simd == Simd::avx2) return selectNarrowAvx2(keys, count, k);
  selectKey<uint32_t, KeyBlock<kBaseline>>(keys, 0, count, k);
}

// The box of points [begin, end).
template <int D>
void boxOf(const SearchPoint<D>* points, uint32_t begin, uint32_t end, TreeNode<D>& node) {
  for (int a = 0; a < D; ++a) {
    node.lo[a] = INFINITY;
    node.hi[a] = -INFINITY;
  }
  if (begin < end) boundsOf(points + begin, end - begin, 1, node.lo, node.hi);
}

// Where a range of `count` boids splits: at the whole number of groups of four nearest its
// middle. The step takes the places four at a time from 0, and a group that lies in one leaf
// walks less than one across two. A child gets at most 2 more than
// half, a multiple of four, so no child of a range that fits its subtree overfills its own.
static_assert(kLeafBoids % 4 == 0);
inline uint32_t splitPlace(uint32_t count) {
  return count < 8 ? count / 2 : (count / 2 + 2) & ~3u;
}

// The range [begin, begin + count) of `from` split at place `mid` along axis a: its keys
// selected about mid, then the points copied in that order to `to`.
template <class K, int D>
void splitRange(const SearchPoint<D>* from, SearchPoint<D>* to, uint32_t count, uint32_t mid,
                int32_t a, double low, double high, void* keyMemory, Simd simd) {
  K* keys = static_cast<K*>(keyMemory);
  const SplitKey key = rangeKey<K>(low, high, count);
  fillKeys(from, count, a, key, keys);
  if constexpr (sizeof(K) == 4) {
    selectNarrow(keys, count, mid, simd);
  } else {
    selectKey(keys, 0, count, mid);
  }
  const K mask = static_cast<K>((K{1} << (key.placeBits - 1) << 1) - 1);
  for (uint32_t r = 0; r < count; ++r) to[r] = from[static_cast<uint32_t>(keys[r] & mask)];
}

inline constexpr uint32_t kLeafKeys = (kLeafBoids + 7) & ~7u;  // a leaf's places, eights

// A point's place within its leaf, in the bits of a key below its coordinate's bits, and those
// below the half's (bit 30: the keys stay positive, as the signed compares want them).
inline constexpr int kLeafPlaceBits = std::bit_width(kLeafBoids - 1);
inline constexpr int kLeafCoordBits = 30 - kLeafPlaceBits;

// The places within a leaf of its n points (box: theirs) that make each group of four the step
// takes compact, so that the four's walk enters fewer leaves: halved at a whole number of
// groups of four along the box's widest axis, each half then in order along the widest axis
// the halving leaves. Coordinates are taken to kLeafCoordBits over the box, the point's own
// place breaking ties: the order needs only to be compact, as any order within a leaf gives
// the same slots.
template <int D>
FLOCK_TARGET_AVX2 void compactLeafAvx2(const SearchPoint<D>* points, uint32_t n,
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

// The children's ranges of node k, a level of the tree's splits; gives its middle place.
template <int D>
uint32_t splitChildren(TreeNode<D>* nodes, uint32_t k) {
  const TreeNode<D>& node = nodes[k];
  const uint32_t mid = splitPlace(node.end - node.begin);
  nodes[2 * k].begin = node.begin;
  nodes[2 * k].end = node.begin + mid;
  nodes[2 * k + 1].begin = node.begin + mid;
  nodes[2 * k + 1].end = node.end;
  return mid;
}

// Splits the subtree of node `top`, whose range is in `from`, down to the leaves, a level at a
// time as splitTree does, `keyMemory` holding the keys of each range split; the buffers hold
// the places from `base` on. Gives the buffer the leaves' points end in.
template <int D>
SearchPoint<D>* splitSubtree(NeighborSearch<D>& s, uint32_t top, SearchPoint<D>* from,
                             SearchPoint<D>* to, void* keyMemory, uint32_t base = 0) {
  TreeNode<D>* nodes = s.mem.nodes;
  for (uint32_t level = top, width = 1; level < s.firstLeaf; level *= 2, width *= 2) {
    for (uint32_t k = level; k < level + width; ++k) {
      TreeNode<D>& node = nodes[k];
      const uint32_t begin = node.begin - base;
      const uint32_t end = node.end - base;
      const uint32_t count = end - begin;
      const uint32_t mid = splitChildren(nodes, k);
      node.axis = 0;
      if (count < 2) {
        std::copy(from + begin, from + end, to + begin);
        continue;
      }
      double low, high;
      const int32_t a = widestAxis(from + begin, count, low, high);
      node.axis = a;
      if (count <= kNarrowKeys) {
        splitRange<uint32_t>(from + begin, to + begin, count, mid, a, low, high, keyMemory, s.simd);
      } else {
        splitRange<uint64_t>(from + begin, to + begin, count, mid, a, low, high, keyMemory, s.simd);
      }
    }
    std::swap(from, to);
  }
  return from;
}

// Splits every inner node's range at its middle place along the axis of widest spread, a
// level at a time, parents before children: each range's keys along that axis (each with the
// point's place in the range) are selected about the middle, then the points copied in that
// order to the other buffer. The snapshot array is that buffer until the boids are placed.
// The boxes come after, from the leaves up (innerBoxes).
template <int D>
void splitTree(NeighborSearch<D>& s) {
  static_assert(sizeof(SnapPoint<D>) >= sizeof(SearchPoint<D>) &&
                alignof(SnapPoint<D>) >= alignof(SearchPoint<D>));
  s.mem.nodes[1].begin = 0;
  s.mem.nodes[1].end = s.finite;
  const SearchPoint<D>* at = splitSubtree(
      s, 1, s.mem.points, reinterpret_cast<SearchPoint<D>*>(s.mem.snap), s.mem.splitKeys);
  if (at != s.mem.points) std::copy(at, at + s.finite, s.mem.points);
}

// The boxes of the nodes above `level` (a power of two) from their children's, once those have
// theirs.
template <int D>
void boxesAbove(NeighborSearch<D>& s, uint32_t level) {
  TreeNode<D>* nodes = s.mem.nodes;
  for (uint32_t k = level - 1; k >= 1; --k) {
    for (int a = 0; a < D; ++a) {
      nodes[k].lo[a] = std::min(nodes[2 * k].lo[a], nodes[2 * k + 1].lo[a]);
      nodes[k].hi[a] = std::max(nodes[2 * k].hi[a], nodes[2 * k + 1].hi[a]);
    }
  }
}

// The inner nodes' boxes from their children's, once the leaves have theirs.
template <int D>
void innerBoxes(NeighborSearch<D>& s) {
  boxesAbove(s, s.firstLeaf);
}

// The leaves first … end - 1 as placeTree places them, their places ending before endPlace.
template <int D, class V>
void placeLeaves(NeighborSearch<D>& s, const FlockRecord<D, V>& f, uint32_t first, uint32_t end,
                 uint32_t endPlace) {
  constexpr uint32_t kAhead = 16;
  const SearchPoint<D>* points = s.mem.points;
  const bool compact = searchesFour(s.simd);
  for (uint32_t leaf = first; leaf < end; ++leaf) {
    TreeNode<D>& node = s.mem.nodes[leaf];
    boxOf(points, node.begin, node.end, node);
    uint32_t place[kLeafKeys];  // where each point goes in its leaf, when `ordered`
    bool ordered = false;
    if constexpr (kBuilt<Simd::avx2>) {
      const uint32_t count = node.end - node.begin;
      if (compact && count > kLanes) {
        compactLeafAvx2(points + node.begin, count, node, place);
        ordered = true;
      }
    }
    for (uint32_t k = node.begin; k < node.end; ++k) {
      if (k + kAhead < endPlace) {
        const double* dir = f.boids[points[k + kAhead].index].prevDir;
        prefetch(dir);
        prefetch(dir + D - 1);
      }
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
  placeLeaves(s, f, s.firstLeaf, 2 * s.firstLeaf, s.finite);
  innerBoxes(s);
}

// The tree over the gathered points, and the snapshot in its leaf order.
template <int D, class V>
void buildTree(NeighborSearch<D>& s, const FlockRecord<D, V>& f) {
  s.firstLeaf = treeLeaves(s.finite);
  splitTree(s);
  placeTree(s, f);
}

// ---- The search -------------------------------------------------------------------------

// A distance below every rounded distance from p to a boid in the node's box, for one boid or
// one per lane: per axis the difference from p to the box's nearer bound, which is a boid's
// coordinate and so exact; a rounded difference is monotone, so it bounds every rounded
// difference to the boids inside, and the same sum of the same squares then bounds every
// rounded distance. (At most one of the two differences is positive, and neither is a NaN: p
// is finite.)
template <int D, class T>
FLOCK_INLINE T boxGapSq(const TreeNode<D>& node, const T (&p)[D]) {
  T g[D];
  for (int a = 0; a < D; ++a) {
    g[a] = greater(greater(node.lo[a] - p[a], p[a] - node.hi[a]), T{});
  }
  return sumOfSquares(g);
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

// The four searches over the whole tree, from the root, the child on the first boid's side of
// each split first; a node is entered while its bound lets a boid enter in some lane.
template <int D, Simd W>
FLOCK_INLINE void searchTreeFourAt(FourSearch<D, W>& q) {
  const TreeNode<D>* nodes = q.s.mem.nodes;
  double first[D];
  for (int a = 0; a < D; ++a) first[a] = lane(q.p[a], 0);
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
      offerFourEvery(q, nodes[node].begin, nodes[node].end);
      firstLeaf = false;
    } else if (anyLane(boxGapSq(nodes[node], q.p) <= q.best.limit)) {
      offerFour(q, nodes[node].begin, nodes[node].end);
    }
    for (;;) {
      if (pending == 0) return;
      node = stack[--pending];
      if (anyLane(boxGapSq(nodes[node], q.p) <= q.best.limit)) break;
    }
  }
}

// The searches of the boids at places k … k + 3, all in the tree.
template <int D>
FLOCK_TARGET_AVX2 FLOCK_NOINLINE void searchTreeFourAvx2(FourSearch<D, Simd::avx2>& q) {
  searchTreeFourAt(q);
}

}  // namespace detail
}  // namespace flock