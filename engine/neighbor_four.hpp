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
// Written in the compiler's vector types, not in intrinsics, so that the one text compiles to
// SSE2 pairs in the baseline build and to AVX2 in the function chosen at run time: each lane
// is IEEE's operation on doubles either way.
#pragma once

#include <cmath>
#include <cstdint>

#include "neighbor_best.hpp"
#include "search_memory.hpp"

#if defined(__GNUC__) && defined(FLOCK_HAVE_SSE2)
#define FLOCK_HAVE_FOUR 1


namespace flock {
namespace detail {

using Four = double __attribute__((vector_size(4 * sizeof(double))));
using FourMask = int64_t __attribute__((vector_size(4 * sizeof(double))));  // all ones or zeros

FLOCK_INLINE Four fourOf(double x) {
  return Four{x, x, x, x};
}
#if defined(FLOCK_HAVE_AVX2)
// Clang refuses a 32-byte vector passed by value from code built without AVX (the caller of
// this before it is inlined), so it takes the mask by reference; GCC's code is faster by value.
#if defined(__clang__)
using FourMaskArg = const FourMask&;
#else
using FourMaskArg = FourMask;
#endif
FLOCK_TARGET_AVX2 inline bool anyOfAvx2(FourMaskArg m) {
  return _mm256_movemask_pd(reinterpret_cast<__m256d>(m)) != 0;
}
#endif
// Whether some lane holds; one movemask at AVX2, where the lanes are one register.
template <Simd W>
FLOCK_INLINE bool anyOf(FourMask m) {
#if defined(FLOCK_HAVE_AVX2)
  if constexpr (W == Simd::avx2) return anyOfAvx2(m);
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

// The bests of four boids, slot by slot: lane l of d[k], i[k] and rank[k] is boid l's slot k,
// kept as NeighborBest keeps it (indices and places as doubles, which hold them exactly).
struct BestFour {
  Four d[kMaxNeighbors];
  Four i[kMaxNeighbors];
  Four rank[kMaxNeighbors];
  Four limit;
  int n;
};

FLOCK_INLINE void clearBest(BestFour& b, int slots) {
  for (int k = 0; k < kMaxNeighbors; ++k) {
    b.d[k] = fourOf(INFINITY);
    b.i[k] = fourOf(static_cast<double>(NeighborBest::kNoIndex));
    b.rank[k] = fourOf(0.0);
  }
  b.limit = fourOf(NeighborBest::kBelowSentinel);
  b.n = slots;
}

FLOCK_INLINE FourMask aheadOf(const BestFour& b, Four dist, Four index, int k) {
  return (dist < b.d[k]) | ((dist == b.d[k]) & (index < b.i[k]));
}

// Offers the candidate at place `at`, index `index`, in the lanes of `in`, at each lane's
// distance: NeighborBest::offer, lane by lane.
FLOCK_INLINE void offerFourAt(BestFour& b, FourMask in, Four dist, Four index, Four at) {
  FourMask behind = in & aheadOf(b, dist, index, kMaxNeighbors - 1);
  for (int k = kMaxNeighbors - 1; k > 0; --k) {
    const FourMask before = in & aheadOf(b, dist, index, k - 1);
    b.d[k] = before ? b.d[k - 1] : behind ? dist : b.d[k];
    b.i[k] = before ? b.i[k - 1] : behind ? index : b.i[k];
    b.rank[k] = before ? b.rank[k - 1] : behind ? at : b.rank[k];
    behind = before;
  }
  b.d[0] = behind ? dist : b.d[0];
  b.i[0] = behind ? index : b.i[0];
  b.rank[0] = behind ? at : b.rank[0];
  b.limit = lesser(b.d[b.n - 1], fourOf(NeighborBest::kBelowSentinel));
}

// Lane l's best as its own search would leave it.
inline NeighborBest laneBest(const BestFour& b, uint32_t l) {
  NeighborBest best(b.n);
  for (int k = 0; k < kMaxNeighbors; ++k) {
    best.d[k] = b.d[k][l];
    best.i[k] = static_cast<int32_t>(b.i[k][l]);
    best.rank[k] = static_cast<uint32_t>(b.rank[k][l]);
    if (k < b.n && best.d[k] != INFINITY) ++best.count;
  }
  best.limit = b.limit[l];
  return best;
}

// What the four searches share: the tree, the four positions and places, their bests.
template <int D>
struct FourSearch {
  const NeighborSearch<D>& s;
  Four p[D];
  Four self;  // the places, never their own candidates
  BestFour best;
};

// The searches of the boids at places k … k + 3, with no candidate yet.
template <int D, class V>
FourSearch<D> fourSearch(const FlockRecord<D, V>& f, const NeighborSearch<D>& s, uint32_t k) {
  FourSearch<D> q{s, {}, {}, {}};
  clearBest(q.best, f.neighbors < kMaxNeighbors ? f.neighbors : kMaxNeighbors);
  for (uint32_t l = 0; l < kLanes; ++l) {
    for (int a = 0; a < D; ++a) q.p[a][l] = s.mem.snap[k + l].pos[a];
    q.self[l] = static_cast<double>(k + l);
  }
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

// Offers the boids at places begin … end - 1 to the four, each distance as squaredDistance
// sums it; with kSelf false, a range that holds none of the four's own places.
template <int D, Simd W, bool kSelf = true>
FLOCK_INLINE void offerFour(FourSearch<D>& q, uint32_t begin, uint32_t end) {
  const double* const* column = q.s.mem.column;
  const int32_t* order = q.s.mem.order;
  for (uint32_t k = begin; k < end; ++k) {
    const Four dx = q.p[0] - column[0][k];
    const Four dy = q.p[1] - column[1][k];
    Four dist;
    if constexpr (D == 3) {
      const Four dz = q.p[2] - column[2][k];
      dist = (dy * dy + dx * dx) + dz * dz;
    } else {
      dist = dx * dx + dy * dy;
    }
    const Four at = fourOf(static_cast<double>(k));
    FourMask in = dist <= q.best.limit;
    if constexpr (kSelf) in &= at != q.self;
    if (!anyOf<W>(in)) continue;
    offerFourAt(q.best, in, dist, fourOf(static_cast<double>(order[k])), at);
  }
}

}  // namespace detail
}  // namespace flock

#endif
