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
#include <type_traits>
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

// The least and greatest coordinates on each axis of the points 0, stride, 2 stride, … below
// count (count > 0), each as std::min and std::max would take them in turn. In two chains, so
// that each waits on half the minima.
template <int D>
void boundsOf(const TreePoint<D>* points, uint32_t count, uint32_t stride, double (&lo)[D],
              double (&hi)[D]) {
#if defined(FLOCK_HAVE_SSE2)
  // Axes 0 and 1 in one vector, axis 2 in the low lane of another; x below lo takes x.
  struct Chain {
    __m128d lo, hi, lo2, hi2;
  };
  auto start = [](const TreePoint<D>& t) {
    const __m128d p = _mm_loadu_pd(t.p);
    const __m128d z = D == 3 ? _mm_load_sd(&t.p[D - 1]) : p;
    return Chain{p, p, z, z};
  };
  auto take = [](Chain& c, const TreePoint<D>& t) {
    const __m128d p = _mm_loadu_pd(t.p);
    c.lo = _mm_min_pd(p, c.lo);
    c.hi = _mm_max_pd(p, c.hi);
    if constexpr (D == 3) {
      const __m128d z = _mm_load_sd(&t.p[D - 1]);
      c.lo2 = _mm_min_sd(z, c.lo2);
      c.hi2 = _mm_max_sd(z, c.hi2);
    }
  };
  Chain first = start(points[0]);
  Chain second = first;
  uint32_t k = stride;
  for (; k + stride < count; k += 2 * stride) {
    take(first, points[k]);
    take(second, points[k + stride]);
  }
  if (k < count) take(first, points[k]);
  double l[2], h[2];
  _mm_storeu_pd(l, _mm_min_pd(second.lo, first.lo));
  _mm_storeu_pd(h, _mm_max_pd(second.hi, first.hi));
  for (int a = 0; a < 2; ++a) {
    lo[a] = l[a];
    hi[a] = h[a];
  }
  if constexpr (D == 3) {
    lo[2] = _mm_cvtsd_f64(_mm_min_sd(second.lo2, first.lo2));
    hi[2] = _mm_cvtsd_f64(_mm_max_sd(second.hi2, first.hi2));
  }
#else
  for (int a = 0; a < D; ++a) lo[a] = hi[a] = points[0].p[a];
  for (uint32_t k = stride; k < count; k += stride) {
    for (int a = 0; a < D; ++a) {
      lo[a] = std::min(lo[a], points[k].p[a]);
      hi[a] = std::max(hi[a], points[k].p[a]);
    }
  }
#endif
}

// The axis along which the points of a range spread widest, judged on 16 to 31 of them (64
// to 127 gave the same distances and a slower build), or on all when those lie at one point
// (a range mostly of duplicates would else split by place alone), and their least and
// greatest coordinates along it.
template <int D>
int32_t widestAxis(const TreePoint<D>* points, uint32_t count, double& low, double& high) {
  double lo[D], hi[D];
  const uint32_t stride = count > 16 ? count / 16 : 1;
  boundsOf(points, count, stride, lo, hi);
  auto widestOf = [&lo, &hi] {
    int32_t widest = 0;
    for (int a = 1; a < D; ++a) {
      // Halved, so that spreads near the largest double compare without overflowing.
      if (hi[a] * 0.5 - lo[a] * 0.5 > hi[widest] * 0.5 - lo[widest] * 0.5) widest = a;
    }
    return widest;
  };
  int32_t widest = widestOf();
  if (stride > 1 && !(lo[widest] < hi[widest])) {
    boundsOf(points, count, 1, lo, hi);
    widest = widestOf();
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
void fillKeys(const TreePoint<D>* points, uint32_t count, int32_t a, const SplitKey& key, K* keys) {
  uint32_t r = 0;
#if defined(FLOCK_HAVE_SSE2)
  const __m128d low = _mm_set1_pd(key.low);
  const __m128d scale = _mm_set1_pd(key.scale);
  const __m128d top = _mm_set1_pd(key.top);
  const __m128d zero = _mm_setzero_pd();
  // Two coordinates as two 32-bit integers, the same roundings as SplitKey::coordinate.
  auto twoAt = [&](uint32_t at) {
    const __m128d x = _mm_loadh_pd(_mm_load_sd(&points[at].p[a]), &points[at + 1].p[a]);
    const __m128d v = _mm_mul_pd(_mm_sub_pd(_mm_mul_pd(x, _mm_set1_pd(0.5)), low), scale);
    return _mm_cvttpd_epi32(_mm_min_pd(_mm_max_pd(v, zero), top));
  };
  if constexpr (sizeof(K) == 4) {
    const __m128i shift = _mm_cvtsi32_si128(key.placeBits);
    __m128i place = _mm_setr_epi32(0, 1, 2, 3);
    for (; r + 4 <= count; r += 4) {
      const __m128i c = _mm_unpacklo_epi64(twoAt(r), twoAt(r + 2));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(keys + r),
                       _mm_or_si128(_mm_sll_epi32(c, shift), place));
      place = _mm_add_epi32(place, _mm_set1_epi32(4));
    }
  } else {
    __m128i place = _mm_setr_epi32(0, 1, 0, 0);
    for (; r + 2 <= count; r += 2) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(keys + r), _mm_unpacklo_epi32(place, twoAt(r)));
      place = _mm_add_epi32(place, _mm_set1_epi32(2));
    }
  }
#endif
  for (; r < count; ++r) {
    const auto c = static_cast<K>(static_cast<int32_t>(key.coordinate(points[r].p[a])));
    keys[r] = static_cast<K>(c << key.placeBits | r);
  }
}

// The keys below t to the front of [lo, hi), the others behind them, without a branch on the
// keys; gives where those at or above t begin.
template <class K>
uint32_t partitionBelow(K* keys, uint32_t lo, uint32_t hi, K t) {
  const K first = keys[lo];
  uint32_t below = lo;
  for (uint32_t i = lo + 1; i < hi; ++i) {
    const K x = keys[i];
    keys[i - 1] = keys[below];
    keys[below] = x;
    below += x < t ? 1 : 0;
  }
  keys[hi - 1] = keys[below];
  keys[below] = first;
  return below + (first < t ? 1 : 0);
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

// The branchless partition of the keys in place, as a selection's step.
struct PartitionInPlace {
  template <class K>
  uint32_t operator()(K* keys, uint32_t lo, uint32_t hi, K t) const {
    return partitionBelow(keys, lo, hi, t);
  }
};

// Puts the key of rank k at place k of [lo, hi), the smaller before it, the larger after; the
// keys are distinct. Each pivot is the key of k's rank (rounded down) in a sample spread over
// the range, so that k lies near the edge of the part it falls in and the next part is small:
// about 1.5 passes, where medians of three take near 3. (Rounded to nearest, a sample of three
// gave its greatest key for the middle, and ranges below 256 took 15 to 20 % longer.) Past twice
// the rounds a halving would take, nth_element finishes. The last `window` keys or fewer are placed
// by counting (placeByRank, V lanes at a time); `partition` is the step (PartitionInPlace's
// contract).
template <class K, class V = K, class Partition = PartitionInPlace>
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

#if defined(FLOCK_HAVE_FOUR)
using Int32x4 = int32_t __attribute__((vector_size(16)));
using Int32x8 = int32_t __attribute__((vector_size(32)));
#endif

#if defined(FLOCK_HAVE_AVX2)
// For each mask of eight lanes, the lanes it sets in order, one byte each, then the others.
struct LanePicks {
  uint64_t of[256];
  constexpr LanePicks() : of() {
    for (uint32_t m = 0; m < 256; ++m) {
      uint64_t picks = 0;
      int at = 0;
      for (int pass = 0; pass < 2; ++pass) {
        for (uint32_t l = 0; l < 8; ++l) {
          if (((m >> l) & 1) == (pass == 0 ? 1u : 0u)) picks |= uint64_t{l} << (8 * at++);
        }
      }
      of[m] = picks;
    }
  }
};
inline constexpr LanePicks kLanePicks{};

FLOCK_TARGET_AVX2 FLOCK_INLINE __m256i picks(uint32_t m) {
  return _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(kLanePicks.of + m)));
}

// The partition of 32-bit keys below 2^31 eight at a time: the keys below t packed down in
// place (never ahead of those read), the others packed into `spare` (count + 8 keys), then
// copied behind them.
struct PartitionAvx2 {
  uint32_t* spare;

  FLOCK_TARGET_AVX2 uint32_t operator()(uint32_t* keys, uint32_t lo, uint32_t hi,
                                        uint32_t t) const {
    const __m256i pivot = _mm256_set1_epi32(static_cast<int32_t>(t));
    uint32_t below = lo;
    uint32_t above = 0;
    uint32_t i = lo;
    for (; i + 8 <= hi; i += 8) {
      const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(keys + i));
      const auto m = static_cast<uint32_t>(
          _mm256_movemask_ps(_mm256_castsi256_ps(_mm256_cmpgt_epi32(pivot, v))));
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(keys + below),
                          _mm256_permutevar8x32_epi32(v, picks(m)));
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(spare + above),
                          _mm256_permutevar8x32_epi32(v, picks(~m & 255u)));
      const auto n = static_cast<uint32_t>(__builtin_popcount(m));
      below += n;
      above += 8 - n;
    }
    for (; i < hi; ++i) {
      const uint32_t x = keys[i];
      keys[below] = x;
      spare[above] = x;
      below += x < t ? 1 : 0;
      above += x < t ? 0 : 1;
    }
    std::copy(spare, spare + above, keys + below);
    return below;
  }
};

FLOCK_TARGET_AVX2 FLOCK_NOINLINE inline void selectNarrowAvx2(uint32_t* keys, uint32_t count,
                                                              uint32_t k) {
  selectKey<uint32_t, Int32x8>(keys, 0, count, k, 32, PartitionAvx2{keys + count});
}
#endif

// The narrow keys' selection at each width. `keys` has room for count + 8 more behind them.
inline void selectNarrow(uint32_t* keys, uint32_t count, uint32_t k, Simd simd) {
#if defined(FLOCK_HAVE_AVX2)
  if (simd == Simd::avx2) return selectNarrowAvx2(keys, count, k);
#endif
  (void)simd;
#if defined(FLOCK_HAVE_FOUR)
  selectKey<uint32_t, Int32x4>(keys, 0, count, k, 16);
#else
  selectKey<uint32_t>(keys, 0, count, k);
#endif
}

// The box of points [begin, end).
template <int D>
void boxOf(const TreePoint<D>* points, uint32_t begin, uint32_t end, TreeNode<D>& node) {
  for (int a = 0; a < D; ++a) {
    node.lo[a] = INFINITY;
    node.hi[a] = -INFINITY;
  }
  if (begin < end) boundsOf(points + begin, end - begin, 1, node.lo, node.hi);
}

// Where a range of `count` boids splits: at the whole number of groups of four nearest its
// middle. The step takes the places four at a time from 0, and a group that lies in one leaf
// walks less than one across two (3 to 8 % faster steps). A child gets at most 2 more than
// half, a multiple of four, so no child of a range that fits its subtree overfills its own.
static_assert(kLeafBoids % 4 == 0);
inline uint32_t splitPlace(uint32_t count) {
  return count < 8 ? count / 2 : (count / 2 + 2) & ~3u;
}

// The range [begin, begin + count) of `from` split at place `mid` along axis a: its keys
// selected about mid, then the points copied in that order to `to`.
template <class K, int D>
void splitRange(const TreePoint<D>* from, TreePoint<D>* to, uint32_t count, uint32_t mid, int32_t a,
                double low, double high, void* keyMemory, Simd simd) {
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
// time as buildTree does, `keyMemory` holding the keys of each range split; the buffers hold
// the places from `base` on. Gives the buffer the leaves' points end in.
template <int D>
TreePoint<D>* splitSubtree(NeighborSearch<D>& s, uint32_t top, TreePoint<D>* from, TreePoint<D>* to,
                           void* keyMemory, uint32_t base = 0) {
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
void buildTree(NeighborSearch<D>& s) {
  static_assert(sizeof(SnapPoint<D>) >= sizeof(TreePoint<D>) &&
                alignof(SnapPoint<D>) >= alignof(TreePoint<D>));
  s.mem.nodes[1].begin = 0;
  s.mem.nodes[1].end = s.inTree;
  const TreePoint<D>* at = splitSubtree(
      s, 1, s.mem.points, reinterpret_cast<TreePoint<D>*>(s.mem.snap), s.mem.splitKeys);
  if (at != s.mem.points) std::copy(at, at + s.inTree, s.mem.points);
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