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
// Written in the lanes of a width W (simd/lanes.hpp); the step runs it only where those are
// one register (kSearchesFour), in the functions the tree and the grid compile for AVX2. The
// masks and choices are the vector types' own operators (?: chooses lane by lane): through
// the named ones, which take their lanes by reference, the offers spilled the bests.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "best.hpp"
#include "memory.hpp"
#include "records.hpp"
#include "simd/lanes.hpp"

namespace flock {
namespace detail {

// Whether a step at width W searches four boids side by side: only where the four lanes are
// one register. In SSE2 code GCC turns the four lanes' comparisons into compares lane by lane,
// and the four-boid walk there was slower than the one-boid walk.
template <Simd W>
inline constexpr bool kSearchesFour = W == Simd::avx2&& kBuilt<W>;
inline bool searchesFour(Simd simd) {
  return kBuilt<Simd::avx2> && simd == Simd::avx2;
}

// The bests of four boids, slot by slot: lane l of d[k] and key[k] is boid l's slot k, kept as
// NeighborBest keeps it. A key holds the candidate's index above its place: distinct
// candidates have distinct indices, so keys order as their indices do, and the place comes
// out with the index.
template <Simd W>
struct BestFour {
  Lanes<W> d[kMaxNeighbors];
  Keys<W> key[kMaxNeighbors];
  Lanes<W> limit;
  int n;
};

FLOCK_INLINE int64_t candidateKey(int32_t index, uint32_t place) {
  return static_cast<int64_t>((static_cast<uint64_t>(index) << 32) | place);
}

template <Simd W>
FLOCK_INLINE void clearBest(BestFour<W>& b, int slots) {
  const int64_t none = candidateKey(NeighborBest::kNoIndex, 0);
  for (int k = 0; k < kMaxNeighbors; ++k) {
    b.d[k] = broadcast<Lanes<W>>(INFINITY);
    b.key[k] = broadcast<Keys<W>>(none);
  }
  b.limit = broadcast<Lanes<W>>(NeighborBest::kBelowSentinel);
  b.n = slots;
}

template <Simd W>
FLOCK_INLINE Mask<W> aheadOf(const BestFour<W>& b, const Lanes<W>& dist, const Keys<W>& key,
                             int k) {
  return (dist < b.d[k]) | ((dist == b.d[k]) & (key < b.key[k]));
}

// Offers the candidate of key `candidate` in the lanes of `in`, at each lane's distance:
// NeighborBest::offer, lane by lane.
template <Simd W>
FLOCK_INLINE void offerFourAt(BestFour<W>& b, const Mask<W>& in, const Lanes<W>& dist,
                              int64_t candidate) {
  const Keys<W> key = broadcast<Keys<W>>(candidate);
  Mask<W> behind = in & aheadOf(b, dist, key, kMaxNeighbors - 1);
  for (int k = kMaxNeighbors - 1; k > 0; --k) {
    const Mask<W> before = in & aheadOf(b, dist, key, k - 1);
    b.d[k] = before ? b.d[k - 1] : behind ? dist : b.d[k];
    b.key[k] = before ? b.key[k - 1] : behind ? key : b.key[k];
    behind = before;
  }
  b.d[0] = behind ? dist : b.d[0];
  b.key[0] = behind ? key : b.key[0];
  b.limit = lesser(b.d[b.n - 1], broadcast<Lanes<W>>(NeighborBest::kBelowSentinel));
}

// Lane l's best as its own search would leave it.
template <Simd W>
NeighborBest laneBest(const BestFour<W>& b, uint32_t l) {
  NeighborBest best(b.n);
  for (int k = 0; k < kMaxNeighbors; ++k) {
    best.d[k] = lane(b.d[k], l);
    if (best.d[k] == INFINITY) continue;  // empty: as NeighborBest starts
    const auto key = static_cast<uint64_t>(lane(b.key[k], l));
    best.i[k] = static_cast<int32_t>(key >> 32);
    best.place[k] = static_cast<uint32_t>(key);
    if (k < b.n) ++best.count;
  }
  best.limit = lane(b.limit, l);
  return best;
}

// What the four searches share: the tree or the grid, the four positions and places, their
// bests.
template <int D, Simd W>
struct FourSearch {
  // Members left unset until fourSearch sets each whole.
  explicit FourSearch(const NeighborSearch<D>& search) : s(search) {}
  const NeighborSearch<D>& s;
  Lanes<W> p[D];
  Lanes<W> self;   // the places, never their own candidates
  uint32_t first;  // lane 0's place; lane l's is first + l
  BestFour<W> best;
};

// The searches of the boids at places k … k + 3, with no candidate yet. Each member is set
// whole, as a vector: a value-initialised record was zeroed first, and lanes written one at a
// time were read back as a vector before their stores had left.
template <Simd W, int D, class V>
FourSearch<D, W> fourSearch(const FlockRecord<D, V>& f, const NeighborSearch<D>& s, uint32_t k) {
  FourSearch<D, W> q{s};
  const SnapPoint<D>* snap = s.mem.snap + k;
  for (int a = 0; a < D; ++a) {
    q.p[a] = lanesOf<Lanes<W>>(snap[0].pos[a], snap[1].pos[a], snap[2].pos[a], snap[3].pos[a]);
  }
  const auto first = static_cast<double>(k);
  q.self = lanesOf<Lanes<W>>(first, first + 1.0, first + 2.0, first + 3.0);
  q.first = k;
  clearBest(q.best, f.neighbors < kMaxNeighbors ? f.neighbors : kMaxNeighbors);
  return q;
}

// The squared distances from the four to the boid at place k, each as squaredDistance takes it.
template <int D, Simd W>
FLOCK_INLINE Lanes<W> distancesFour(const FourSearch<D, W>& q, uint32_t k) {
  // From the snapshot rather than the columns: one line holds all of a candidate's axes, and
  // the rules read the neighbours' snapshots next.
  const double* c = q.s.mem.snap[k].pos;
  Lanes<W> delta[D];
  for (int a = 0; a < D; ++a) delta[a] = q.p[a] - c[a];
  return sumOfSquares(delta);
}

// Offers the boids at places begin … end - 1 to the four; kOwn when the range holds some of
// the four's own places, which only there need ruling out.
template <bool kOwn, int D, Simd W>
FLOCK_INLINE void offerFourOver(FourSearch<D, W>& q, uint32_t begin, uint32_t end) {
  const int32_t* order = q.s.mem.order;
  for (uint32_t k = begin; k < end; ++k) {
    const Lanes<W> dist = distancesFour(q, k);
    Mask<W> in = dist <= q.best.limit;
    if constexpr (kOwn) in &= static_cast<double>(k) != q.self;
    if (!anyLane(in)) continue;
    // Only where it gets ahead of the last used slot: a tie it loses on the index would move
    // only the slots past n, which nothing reads, and many boids at one distance then cost a
    // comparison each, not an offer.
    const int64_t key = candidateKey(order[k], k);
    in &= aheadOf(q.best, dist, broadcast<Keys<W>>(key), q.best.n - 1);
    if (!anyLane(in)) continue;
    offerFourAt(q.best, in, dist, key);
  }
}

// Offers every boid at places begin … end - 1 with no branch on whether a lane lets it in: for
// the first range, where most do.
template <int D, Simd W>
FLOCK_INLINE void offerFourEvery(FourSearch<D, W>& q, uint32_t begin, uint32_t end) {
  const int32_t* order = q.s.mem.order;
  for (uint32_t k = begin; k < end; ++k) {
    const Lanes<W> dist = distancesFour(q, k);
    const int64_t key = candidateKey(order[k], k);
    const Mask<W> in = (dist <= q.best.limit) & (static_cast<double>(k) != q.self) &
                       aheadOf(q.best, dist, broadcast<Keys<W>>(key), q.best.n - 1);
    offerFourAt(q.best, in, dist, key);
  }
}

// The four's own places are consecutive: only the part of the range that holds them needs
// the test that keeps each lane from its own.
template <int D, Simd W>
FLOCK_INLINE void offerFour(FourSearch<D, W>& q, uint32_t begin, uint32_t end) {
  const uint32_t own = std::max(begin, q.first);
  const uint32_t ownEnd = std::min(end, q.first + kLanes);
  if (own >= ownEnd) return offerFourOver<false>(q, begin, end);
  offerFourOver<false>(q, begin, own);
  offerFourOver<true>(q, own, ownEnd);
  offerFourOver<false>(q, ownEnd, end);
}

}  // namespace detail
}  // namespace flock
