// The arithmetic the local rules and the move are written in, so that one text of them serves
// one boid (`double`, with `bool` for a condition) and four boids side by side (`Lanes4`, with
// `Mask4`, on SSE2). Each lane does exactly what the one-boid code does: IEEE addition,
// subtraction, multiplication, division and square root, and the rounding to single precision
// and back, give the same bits at any width; a branch becomes a choice between both results.
#pragma once

#include <cmath>
#include <cstdint>

#include "lanes.hpp"
#include "records.hpp"

namespace flock {
namespace detail {

// ---- One boid ---------------------------------------------------------------------------

inline double choose(bool c, double a, double b) {
  return c ? a : b;
}
inline bool choose(bool c, bool a, bool b) {
  return c ? a : b;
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

// ---- Four boids -------------------------------------------------------------------------

#if defined(FLOCK_HAVE_SSE2)

// Lanes 0 and 1 in lo, 2 and 3 in hi.
struct Lanes4 {
  __m128d lo, hi;
  Lanes4() = default;
  Lanes4(double x) : lo(_mm_set1_pd(x)), hi(lo) {}  // every lane x
  Lanes4(__m128d l, __m128d h) : lo(l), hi(h) {}
};

// A lane is all ones where the condition holds, all zeros where not.
struct Mask4 {
  __m128d lo, hi;
};

inline Lanes4 lanesOf(double l0, double l1, double l2, double l3) {
  return {_mm_set_pd(l1, l0), _mm_set_pd(l3, l2)};
}
inline void storeLanes(const Lanes4& x, double (&out)[kLanes]) {
  _mm_storeu_pd(out, x.lo);
  _mm_storeu_pd(out + 2, x.hi);
}

#define FLOCK_LANES_BINARY(op, intrinsic, Result)               \
  inline Result operator op(const Lanes4& a, const Lanes4& b) { \
    return {intrinsic(a.lo, b.lo), intrinsic(a.hi, b.hi)};      \
  }
FLOCK_LANES_BINARY(+, _mm_add_pd, Lanes4)
FLOCK_LANES_BINARY(-, _mm_sub_pd, Lanes4)
FLOCK_LANES_BINARY(*, _mm_mul_pd, Lanes4)
FLOCK_LANES_BINARY(/, _mm_div_pd, Lanes4)
// Ordered comparisons are false on NaN, as in C++; != is true on it.
FLOCK_LANES_BINARY(<, _mm_cmplt_pd, Mask4)
FLOCK_LANES_BINARY(<=, _mm_cmple_pd, Mask4)
FLOCK_LANES_BINARY(>, _mm_cmpgt_pd, Mask4)
FLOCK_LANES_BINARY(>=, _mm_cmpge_pd, Mask4)
FLOCK_LANES_BINARY(==, _mm_cmpeq_pd, Mask4)
FLOCK_LANES_BINARY(!=, _mm_cmpneq_pd, Mask4)
#undef FLOCK_LANES_BINARY

inline __m128d signBits() {
  return _mm_set1_pd(-0.0);
}

// Negation flips the sign bit, as the one-boid code's does (NaN included).
inline Lanes4 operator-(const Lanes4& a) {
  return {_mm_xor_pd(a.lo, signBits()), _mm_xor_pd(a.hi, signBits())};
}

inline __m128d blend(__m128d c, __m128d a, __m128d b) {
  return _mm_or_pd(_mm_and_pd(c, a), _mm_andnot_pd(c, b));
}
inline Lanes4 choose(const Mask4& c, const Lanes4& a, const Lanes4& b) {
  return {blend(c.lo, a.lo, b.lo), blend(c.hi, a.hi, b.hi)};
}
inline Mask4 choose(const Mask4& c, const Mask4& a, const Mask4& b) {
  return {blend(c.lo, a.lo, b.lo), blend(c.hi, a.hi, b.hi)};
}
inline uint32_t laneBits(const Mask4& c) {
  return static_cast<uint32_t>(_mm_movemask_pd(c.lo) | (_mm_movemask_pd(c.hi) << 2));
}
inline bool anyLane(const Mask4& c) {
  return laneBits(c) != 0;
}
inline Mask4 everyLane(const Lanes4&) {
  const __m128d ones = _mm_castsi128_pd(_mm_set1_epi32(-1));
  return {ones, ones};
}
inline Mask4 both(const Mask4& a, const Mask4& b) {
  return {_mm_and_pd(a.lo, b.lo), _mm_and_pd(a.hi, b.hi)};
}
inline Mask4 equal(const Mask4& a, const Mask4& b) {
  const __m128d ones = _mm_castsi128_pd(_mm_set1_epi32(-1));
  return {_mm_xor_pd(_mm_xor_pd(a.lo, b.lo), ones), _mm_xor_pd(_mm_xor_pd(a.hi, b.hi), ones)};
}
// cvtpd2ps and cvtps2pd round as static_cast does (the current rounding mode, exact back).
inline Lanes4 viaFloat(const Lanes4& x) {
  return {_mm_cvtps_pd(_mm_cvtpd_ps(x.lo)), _mm_cvtps_pd(_mm_cvtpd_ps(x.hi))};
}
inline Mask4 isNaN(const Lanes4& x) {
  return {_mm_cmpunord_pd(x.lo, x.lo), _mm_cmpunord_pd(x.hi, x.hi)};
}
inline Mask4 either(const Mask4& a, const Mask4& b) {
  return {_mm_or_pd(a.lo, b.lo), _mm_or_pd(a.hi, b.hi)};
}
inline Lanes4 absOf(const Lanes4& x) {
  return {_mm_andnot_pd(signBits(), x.lo), _mm_andnot_pd(signBits(), x.hi)};
}
inline Lanes4 negativeAbsOf(const Lanes4& x) {
  return {_mm_or_pd(signBits(), x.lo), _mm_or_pd(signBits(), x.hi)};
}

// sqrtpd is IEEE's square root, so it stands in for the variant's only when that is known to
// be the standard one; any other is called lane by lane, and only in the active lanes (the
// others give 0).
template <class V>
Lanes4 sqrtWhere(const Mask4& active, const Lanes4& x) {
  if constexpr (V::kStandardSqrt) {
    return {_mm_sqrt_pd(x.lo), _mm_sqrt_pd(x.hi)};
  } else {
    double in[kLanes];
    double out[kLanes] = {};
    storeLanes(x, in);
    const uint32_t on = laneBits(active);
    for (uint32_t l = 0; l < kLanes; ++l) {
      if (on & (1u << l)) out[l] = V::sqrt(in[l]);
    }
    return lanesOf(out[0], out[1], out[2], out[3]);
  }
}

#endif  // FLOCK_HAVE_SSE2

}  // namespace detail
}  // namespace flock
