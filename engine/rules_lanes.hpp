// The arithmetic the local rules and the move are written in, so that one text of them serves
// one boid (`double`, with `bool` for a condition) and four boids side by side (`Lanes4`, with
// `Mask4`, at SSE2 or AVX2 width). Each lane does exactly what the one-boid code does: IEEE addition,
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

#if defined(FLOCK_HAVE_FOUR)

// Four lanes of doubles, in the compiler's vector type (lanes.hpp): the rules and the move of
// four boids compile to SSE2 pairs in the baseline and to AVX2 where the step of four is
// compiled for it.
struct Lanes4 {
  Four v;
  Lanes4() = default;
  Lanes4(double x) : v(Four{x, x, x, x}) {}  // every lane x
  explicit Lanes4(Four x) : v(x) {}
};

// A lane is all ones where the condition holds, all zeros where not.
struct Mask4 {
  FourMask v;
};

FLOCK_INLINE Lanes4 lanesOf(double l0, double l1, double l2, double l3) {
  return Lanes4(Four{l0, l1, l2, l3});
}
FLOCK_INLINE void storeLanes(const Lanes4& x, double (&out)[kLanes]) {
  for (uint32_t l = 0; l < kLanes; ++l) out[l] = x.v[l];
}

#define FLOCK_LANES_BINARY(op, Result)                                \
  FLOCK_INLINE Result operator op(const Lanes4& a, const Lanes4& b) { \
    return Result{a.v op b.v};                                        \
  }
FLOCK_LANES_BINARY(+, Lanes4)
FLOCK_LANES_BINARY(-, Lanes4)
FLOCK_LANES_BINARY(*, Lanes4)
FLOCK_LANES_BINARY(/, Lanes4)
// Ordered comparisons are false on NaN, as in C++; != is true on it.
FLOCK_LANES_BINARY(<, Mask4)
FLOCK_LANES_BINARY(<=, Mask4)
FLOCK_LANES_BINARY(>, Mask4)
FLOCK_LANES_BINARY(>=, Mask4)
FLOCK_LANES_BINARY(==, Mask4)
FLOCK_LANES_BINARY(!=, Mask4)
#undef FLOCK_LANES_BINARY

inline constexpr FourMask kSignBits = {INT64_MIN, INT64_MIN, INT64_MIN, INT64_MIN};

// Negation flips the sign bit, as the one-boid code's does (NaN included).
FLOCK_INLINE Lanes4 operator-(const Lanes4& a) {
  return Lanes4(reinterpret_cast<Four>(reinterpret_cast<FourMask>(a.v) ^ kSignBits));
}

FLOCK_INLINE Lanes4 choose(const Mask4& c, const Lanes4& a, const Lanes4& b) {
  return Lanes4(c.v ? a.v : b.v);
}
FLOCK_INLINE Mask4 choose(const Mask4& c, const Mask4& a, const Mask4& b) {
  return {(c.v & a.v) | (~c.v & b.v)};
}
FLOCK_INLINE uint32_t laneBits(const Mask4& c) {
  uint32_t bits = 0;
  for (uint32_t l = 0; l < kLanes; ++l) bits |= static_cast<uint32_t>(c.v[l] & 1) << l;
  return bits;
}
FLOCK_INLINE bool anyLane(const Mask4& c) {
  return ((c.v[0] | c.v[1]) | (c.v[2] | c.v[3])) != 0;
}
FLOCK_INLINE Mask4 everyLane(const Lanes4&) {
  return {FourMask{-1, -1, -1, -1}};
}
FLOCK_INLINE Mask4 both(const Mask4& a, const Mask4& b) {
  return {a.v & b.v};
}
FLOCK_INLINE Mask4 equal(const Mask4& a, const Mask4& b) {
  return {~(a.v ^ b.v)};
}
// Each conversion rounds as static_cast does (the current rounding mode, exact back).
FLOCK_INLINE Lanes4 viaFloat(const Lanes4& x) {
  return Lanes4(__builtin_convertvector(__builtin_convertvector(x.v, FourFloats), Four));
}
FLOCK_INLINE Mask4 isNaN(const Lanes4& x) {
  return {x.v != x.v};
}
FLOCK_INLINE Mask4 either(const Mask4& a, const Mask4& b) {
  return {a.v | b.v};
}
FLOCK_INLINE Lanes4 absOf(const Lanes4& x) {
  return Lanes4(reinterpret_cast<Four>(reinterpret_cast<FourMask>(x.v) & ~kSignBits));
}
FLOCK_INLINE Lanes4 negativeAbsOf(const Lanes4& x) {
  return Lanes4(reinterpret_cast<Four>(reinterpret_cast<FourMask>(x.v) | kSignBits));
}

// sqrtpd is IEEE's square root, so it stands in for the variant's only when that is known to
// be the standard one; any other is called lane by lane, and only in the active lanes (the
// others give 0).
template <class V>
FLOCK_INLINE Lanes4 sqrtWhere(const Mask4& active, const Lanes4& x) {
  if constexpr (V::kStandardSqrt) {
    const __m128d lo = _mm_sqrt_pd(__builtin_shufflevector(x.v, x.v, 0, 1));
    const __m128d hi = _mm_sqrt_pd(__builtin_shufflevector(x.v, x.v, 2, 3));
    return Lanes4(__builtin_shufflevector(lo, hi, 0, 1, 2, 3));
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

#endif  // FLOCK_HAVE_FOUR

}  // namespace detail
}  // namespace flock
