// Width one: a lane is a double, a mask a bool, and each operation the plain one. The rules
// for one boid and the search's distances at Simd::scalar are written in these.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace flock {
namespace detail {

inline double choose(bool c, double a, double b) {
  return c ? a : b;
}
inline bool choose(bool c, bool a, bool b) {
  return c ? a : b;
}
inline uint32_t laneBits(bool c) {
  return c ? 1u : 0u;
}
inline bool anyLane(bool c) {
  return c;
}
inline bool everyLane(double) {
  return true;
}  // the condition that always holds
inline bool both(bool a, bool b) {
  return a && b;
}
inline bool either(bool a, bool b) {
  return a || b;
}
inline bool equal(bool a, bool b) {
  return a == b;
}
inline double viaFloat(double x) {
  return static_cast<double>(static_cast<float>(x));
}
inline double absOf(double x) {
  return std::fabs(x);
}
inline double negativeAbsOf(double x) {
  return -std::fabs(x);
}

// The variant's square root; call it only where the one-boid code takes it.
template <class V>
double sqrtWhere(bool, double x) {
  return V::sqrt(x);
}

template <>
struct LaneMake<double> {
  using Value = double;
  static double all(double x) { return x; }
};

template <>
inline double loadLanes<double>(const double* p) {
  return *p;
}
inline void storeLanes(double x, double* out) {
  *out = x;
}

// The variant's square root of the lanes whose bit is set in `on`, the others 0: lane by lane,
// for a square root that may not be IEEE's.
template <class V>
FLOCK_INLINE void sqrtLaneByLane(uint32_t on, const double (&in)[kLanes], double (&out)[kLanes]) {
  for (uint32_t l = 0; l < kLanes; ++l) out[l] = (on & (1u << l)) ? V::sqrt(in[l]) : 0.0;
}

template <int D, class Point>
void boundsOfScalar(const Point* points, uint32_t count, uint32_t stride, double (&lo)[D],
                    double (&hi)[D]) {
  for (int a = 0; a < D; ++a) lo[a] = hi[a] = points[0].p[a];
  for (uint32_t k = stride; k < count; k += stride) {
    for (int a = 0; a < D; ++a) {
      lo[a] = std::min(lo[a], points[k].p[a]);
      hi[a] = std::max(hi[a], points[k].p[a]);
    }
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

// The partition of a selection's step, one key at a time and in place; a width may have its
// own (avx2.hpp), which takes spare room behind the keys.
template <Simd W>
struct KeyPartition {
  KeyPartition() = default;
  explicit KeyPartition(uint32_t*) {}
  template <class K>
  uint32_t operator()(K* keys, uint32_t lo, uint32_t hi, K t) const {
    return partitionBelow(keys, lo, hi, t);
  }
};

}  // namespace detail
}  // namespace flock
