// One boid's search, whatever walks it: the best candidates so far in the scan's order, the
// offers of a range of places four at a time, and the slots the scan would leave.
#pragma once

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>

#include "memory.hpp"
#include "records.hpp"
#include "simd/lanes.hpp"

namespace flock {
namespace detail {

// ---- The search of one boid -------------------------------------------------------------

// The best candidates so far, in the scan's order: by distance, then by index. Every one of the
// kMaxNeighbors slots is kept in that order, the empty ones at +inf, so that an offer is the
// same few comparisons and moves wherever it lands; slots from n on hold candidates pushed
// out, which can never come back (the first n only get better).
struct NeighborBest {
  double d[kMaxNeighbors];
  int32_t i[kMaxNeighbors];
  uint32_t place[kMaxNeighbors];  // the candidate's place in the search's order
  int n = 0;
  int count = 0;
  // The largest distance that may still enter (at the last slot's, only a lower index); below
  // the sentinel while a slot is free.
  double limit = kBelowSentinel;

  static constexpr double kBelowSentinel = 4294967294.9999995;  // the double before it
  static constexpr int32_t kNoIndex = INT32_MAX;

  explicit NeighborBest(int slots) : n(slots) {
    for (int k = 0; k < kMaxNeighbors; ++k) {
      d[k] = INFINITY;
      i[k] = kNoIndex;
      place[k] = 0;
    }
  }

  // True when no boid at a rounded distance of at least lb can still enter.
  bool beyond(double lb) const { return lb > limit; }
  bool ahead(double dist, int32_t index, int k) const {
    return (dist < d[k]) | ((dist == d[k]) & (index < i[k]));
  }
  // Call only with dist <= limit (so never a NaN). Each slot takes the one before it, the
  // candidate or its own, by the two comparisons that bound it: no loop whose length follows
  // where the candidate lands.
  void offer(double dist, int32_t index, uint32_t at) {
    bool behind = ahead(dist, index, kMaxNeighbors - 1);
    for (int k = kMaxNeighbors - 1; k > 0; --k) {
      const bool before = ahead(dist, index, k - 1);
      d[k] = before ? d[k - 1] : behind ? dist : d[k];
      i[k] = before ? i[k - 1] : behind ? index : i[k];
      place[k] = before ? place[k - 1] : behind ? at : place[k];
      behind = before;
    }
    d[0] = behind ? dist : d[0];
    i[0] = behind ? index : i[0];
    place[0] = behind ? at : place[0];
    count += count < n;
    limit = std::min(d[n - 1], kBelowSentinel);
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

// Candidate positions as one array per axis, padded by kLanes - 1 values after the last.
template <int D>
struct Columns {
  const double* axis[D];
};

// The squared distances from p to the candidates at places k … k + 3 into d, at width W, each
// as squaredDistance takes it; bit l of the result is set when lane l's is at most limit
// (never for a NaN).
template <Simd W, int D>
FLOCK_INLINE uint32_t laneDistances(const Columns<D>& c, uint32_t k, const double (&p)[D],
                                    double limit, double* d) {
  using L = Lanes<W>;
  uint32_t mask = 0;
  for (uint32_t l = 0; l < kLanes; l += kLaneCount<L>) {
    L delta[D];
    for (int a = 0; a < D; ++a) delta[a] = p[a] - loadLanes<L>(c.axis[a] + k + l);
    const L sum = sumOfSquares(delta);
    storeLanes(sum, d + l);
    mask |= laneBits(sum <= limit) << l;
  }
  return mask;
}

// What the search of one boid needs: the tree or the grid, the boid's place and position, its
// best, and how many distances it computed.
template <int D>
struct BoidSearch {
  const NeighborSearch<D>& s;
  Columns<D> columns;
  const double (&p)[D];
  uint32_t self;  // the boid's own place, never its own candidate
  NeighborBest best;
  uint32_t places;  // the places whose columns may be read, padding included
  uint32_t distances = 0;
};

// Offers the candidates at places k + l for each bit l of mask, distances d[l].
template <int D>
FLOCK_INLINE void offerLanes(BoidSearch<D>& q, uint32_t k, const double* d, uint32_t mask) {
  while (mask != 0) {
    const auto l = static_cast<uint32_t>(std::countr_zero(mask));
    mask &= mask - 1;
    if (d[l] > q.best.limit) continue;
    q.best.offer(d[l], q.s.mem.order[k + l], k + l);
  }
}

// Lanes 0 … length - 1 of 2 kLanes but the boid's own place, at `own` from the first.
inline uint32_t laneMask(uint32_t length, uint32_t own) {
  const uint32_t lanes = length < 2 * kLanes ? (1u << length) - 1 : (1u << 2 * kLanes) - 1;
  return lanes & ~(static_cast<uint32_t>(own < 2 * kLanes) << (own & (2 * kLanes - 1)));
}

// Offers the boids at places begin … end - 1, four at a time. A range of up to two lanes'
// worth, the grid's usual row, takes both lanes at once: no loop whose length follows the
// row's, and one walk over the candidates let in.
template <int D, Simd W>
FLOCK_INLINE void offerSpan(BoidSearch<D>& q, uint32_t begin, uint32_t end) {
  const uint32_t length = end - begin;
  q.distances += length;
  if (length <= 2 * kLanes && begin + 2 * kLanes <= q.places) {
    double d[2 * kLanes];
    uint32_t mask = laneDistances<W>(q.columns, begin, q.p, q.best.limit, d);
    mask |= laneDistances<W>(q.columns, begin + kLanes, q.p, q.best.limit, d + kLanes) << kLanes;
    offerLanes(q, begin, d, mask & laneMask(length, q.self - begin));
    return;
  }
  for (uint32_t k = begin; k < end; k += kLanes) {
    double d[kLanes];
    const uint32_t mask = laneDistances<W>(q.columns, k, q.p, q.best.limit, d);
    offerLanes(q, k, d, mask & laneMask(std::min(end - k, kLanes), q.self - k));
  }
}

// Out of line, so that only code the processor can run is compiled for AVX2.
template <int D>
FLOCK_TARGET_AVX2 void offerRangeAvx2(BoidSearch<D>& q, uint32_t begin, uint32_t end) {
  offerSpan<D, Simd::avx2>(q, begin, end);
}

template <int D, Simd W>
void offerRange(BoidSearch<D>& q, uint32_t begin, uint32_t end) {
  if constexpr (W == Simd::avx2) {
    offerRangeAvx2(q, begin, end);
  } else {
    offerSpan<D, W>(q, begin, end);
  }
}

// The search of the boid at place `self`, with no candidate yet.
template <int D, class V>
BoidSearch<D> boidSearch(const FlockRecord<D, V>& f, const NeighborSearch<D>& s, uint32_t self) {
  BoidSearch<D> q{s,
                  {},
                  s.mem.snap[self].pos,
                  self,
                  NeighborBest(f.neighbors < kMaxNeighbors ? f.neighbors : kMaxNeighbors),
                  static_cast<uint32_t>(f.number) + kLanes - 1};
  for (int a = 0; a < D; ++a) q.columns.axis[a] = s.mem.column[a];
  return q;
}

}  // namespace detail
}  // namespace flock
