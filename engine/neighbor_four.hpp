// Four boids' searches side by side, one per lane: the boids the step takes four at a time
// lie next to each other in the search's order, so they walk nearly the same places and are
// offered nearly the same candidates. Each candidate's distance to all four is one vector of
// operations, and its offer to the four bests one sequence of choices, with no branch that
// follows where it lands.
//
// Each lane ends with the slots its own search would leave: a lane may be offered candidates
// its own walk would pass over, but a best in (d, index) order does not depend on which
// candidates beyond it were offered, nor in what order.
//
// Written in the compiler's vector types (lanes.hpp), so that the one text compiles to SSE2
// pairs in the baseline build and to AVX2 in the function chosen at run time.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "neighbor_best.hpp"
#include "search_memory.hpp"

#if defined(FLOCK_HAVE_FOUR)

namespace flock {
namespace detail {

FLOCK_INLINE Four fourOf(double x) {
  return Four{x, x, x, x};
}
// Whether some lane holds; one movemask at AVX2, where the lanes are one register.
template <Simd W>
FLOCK_INLINE bool anyOf(FourMask m) {
#if defined(FLOCK_HAVE_AVX2)
  if constexpr (W == Simd::avx2) return laneBitsAvx2(m) != 0;
#endif
  return ((m[0] | m[1]) | (m[2] | m[3])) != 0;
}
// The lesser or greater of two values that are not NaN (of equal ones, either: the same bits
// here, as no zero is signed).
FLOCK_INLINE Four lesser(Four a, Four b) {
  return a < b ? a : b;
}
FLOCK_INLINE Four greater(Four a, Four b) {
  return a > b ? a : b;
}

// The bests of four boids, slot by slot: lane l of d[k] and key[k] is boid l's slot k, kept as
// NeighborBest keeps it. A key holds the candidate's index above its place: distinct
// candidates have distinct indices, so keys order as their indices do, and the place comes
// out with the index.
struct BestFour {
  Four d[kMaxNeighbors];
  FourMask key[kMaxNeighbors];
  Four limit;
  int n;
};

FLOCK_INLINE int64_t candidateKey(int32_t index, uint32_t place) {
  return static_cast<int64_t>((static_cast<uint64_t>(index) << 32) | place);
}

FLOCK_INLINE void clearBest(BestFour& b, int slots) {
  const int64_t none = candidateKey(NeighborBest::kNoIndex, 0);
  for (int k = 0; k < kMaxNeighbors; ++k) {
    b.d[k] = fourOf(INFINITY);
    b.key[k] = FourMask{none, none, none, none};
  }
  b.limit = fourOf(NeighborBest::kBelowSentinel);
  b.n = slots;
}

FLOCK_INLINE FourMask aheadOf(const BestFour& b, Four dist, FourMask key, int k) {
  return (dist < b.d[k]) | ((dist == b.d[k]) & (key < b.key[k]));
}

FLOCK_INLINE FourMask keyOf(int64_t candidate) {
  return FourMask{candidate, candidate, candidate, candidate};
}

// Offers the candidate of key `key` in the lanes of `in`, at each lane's distance:
// NeighborBest::offer, lane by lane.
FLOCK_INLINE void offerFourAt(BestFour& b, FourMask in, Four dist, int64_t candidate) {
  const FourMask key = keyOf(candidate);
  FourMask behind = in & aheadOf(b, dist, key, kMaxNeighbors - 1);
  for (int k = kMaxNeighbors - 1; k > 0; --k) {
    const FourMask before = in & aheadOf(b, dist, key, k - 1);
    b.d[k] = before ? b.d[k - 1] : behind ? dist : b.d[k];
    b.key[k] = before ? b.key[k - 1] : behind ? key : b.key[k];
    behind = before;
  }
  b.d[0] = behind ? dist : b.d[0];
  b.key[0] = behind ? key : b.key[0];
  b.limit = lesser(b.d[b.n - 1], fourOf(NeighborBest::kBelowSentinel));
}

// Lane l's best as its own search would leave it.
inline NeighborBest laneBest(const BestFour& b, uint32_t l) {
  NeighborBest best(b.n);
  for (int k = 0; k < kMaxNeighbors; ++k) {
    best.d[k] = b.d[k][l];
    if (best.d[k] == INFINITY) continue;  // empty: as NeighborBest starts
    const auto key = static_cast<uint64_t>(b.key[k][l]);
    best.i[k] = static_cast<int32_t>(key >> 32);
    best.rank[k] = static_cast<uint32_t>(key);
    if (k < b.n) ++best.count;
  }
  best.limit = b.limit[l];
  return best;
}

// What the four searches share: the tree, the four positions and places, their bests.
template <int D>
struct FourSearch {
  // Members left unset until fourSearch sets each whole.
  explicit FourSearch(const NeighborSearch<D>& search) : s(search) {}
  const NeighborSearch<D>& s;
  Four p[D];
  Four self;       // the places, never their own candidates
  uint32_t first;  // lane 0's place; lane l's is first + l
  BestFour best;
};

// The searches of the boids at places k … k + 3, with no candidate yet. Each member is set
// whole, as a vector: a value-initialised record was zeroed first, and lanes written one at a
// time were read back as a vector before their stores had left.
template <int D, class V>
FourSearch<D> fourSearch(const FlockRecord<D, V>& f, const NeighborSearch<D>& s, uint32_t k) {
  FourSearch<D> q{s};
  const SnapPoint<D>* snap = s.mem.snap + k;
  for (int a = 0; a < D; ++a) {
    q.p[a] = Four{snap[0].pos[a], snap[1].pos[a], snap[2].pos[a], snap[3].pos[a]};
  }
  const auto first = static_cast<double>(k);
  q.self = Four{first, first + 1.0, first + 2.0, first + 3.0};
  q.first = k;
  clearBest(q.best, f.neighbors < kMaxNeighbors ? f.neighbors : kMaxNeighbors);
  return q;
}

// Each lane's gapSq: the squares of per-axis gaps summed as squaredDistance sums them.
template <int D>
FLOCK_INLINE Four gapSq(const Four (&g)[D]) {
  if constexpr (D == 3) {
    return (g[1] * g[1] + g[0] * g[0]) + g[2] * g[2];
  } else {
    return g[0] * g[0] + g[1] * g[1];
  }
}

// The squared distances from the four to the boid at place k, each as squaredDistance sums it.
template <int D>
FLOCK_INLINE Four distancesFour(const FourSearch<D>& q, uint32_t k) {
  // From the snapshot rather than the columns: one line holds all of a candidate's axes, and
  // the rules read the neighbours' snapshots next.
  const double* c = q.s.mem.snap[k].pos;
  const Four dx = q.p[0] - c[0];
  const Four dy = q.p[1] - c[1];
  if constexpr (D == 3) {
    const Four dz = q.p[2] - c[2];
    return (dy * dy + dx * dx) + dz * dz;
  } else {
    return dx * dx + dy * dy;
  }
}

// Offers the boids at places begin … end - 1 to the four; kOwn when the range holds some of
// the four's own places, which only there need ruling out.
template <int D, Simd W, bool kOwn>
FLOCK_INLINE void offerFourOver(FourSearch<D>& q, uint32_t begin, uint32_t end) {
  const int32_t* order = q.s.mem.order;
  for (uint32_t k = begin; k < end; ++k) {
    const Four dist = distancesFour(q, k);
    FourMask in = dist <= q.best.limit;
    if constexpr (kOwn) in &= fourOf(static_cast<double>(k)) != q.self;
    if (!anyOf<W>(in)) continue;
    // Only where it gets ahead of the last used slot: a tie it loses on the index would move
    // only the slots past n, which nothing reads, and many boids at one distance then cost a
    // comparison each, not an offer.
    const int64_t key = candidateKey(order[k], k);
    in &= aheadOf(q.best, dist, keyOf(key), q.best.n - 1);
    if (!anyOf<W>(in)) continue;
    offerFourAt(q.best, in, dist, key);
  }
}

// Offers every boid at places begin … end - 1 with no branch on whether a lane lets it in: for
// the first range, where most do.
template <int D, Simd W>
FLOCK_INLINE void offerFourEvery(FourSearch<D>& q, uint32_t begin, uint32_t end) {
  const int32_t* order = q.s.mem.order;
  for (uint32_t k = begin; k < end; ++k) {
    const Four dist = distancesFour(q, k);
    const int64_t key = candidateKey(order[k], k);
    const FourMask in = (dist <= q.best.limit) & (fourOf(static_cast<double>(k)) != q.self) &
                        aheadOf(q.best, dist, keyOf(key), q.best.n - 1);
    offerFourAt(q.best, in, dist, key);
  }
}

// The four's own places are consecutive: only the part of the range that holds them needs
// the test that keeps each lane from its own.
template <int D, Simd W>
FLOCK_INLINE void offerFour(FourSearch<D>& q, uint32_t begin, uint32_t end) {
  const uint32_t own = std::max(begin, q.first);
  const uint32_t ownEnd = std::min(end, q.first + kLanes);
  if (own >= ownEnd) return offerFourOver<D, W, false>(q, begin, end);
  offerFourOver<D, W, false>(q, begin, own);
  offerFourOver<D, W, true>(q, own, ownEnd);
  offerFourOver<D, W, false>(q, ownEnd, end);
}

}  // namespace detail
}  // namespace flock

#endif
