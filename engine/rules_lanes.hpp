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

// The variant's square root of the lanes whose bit is set in `on`, the others 0: lane by lane,
// for a square root that may not be IEEE's. L is either four-lane type.
template <class V, class L>
FLOCK_INLINE void sqrtLaneByLane(uint32_t on, const L& x, double (&out)[kLanes]) {
  double in[kLanes];
  storeLanes(x, in);
  for (uint32_t l = 0; l < kLanes; ++l) out[l] = (on & (1u << l)) ? V::sqrt(in[l]) : 0.0;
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
// Value c of each row into lane l of first[c], or of second[c - H] from H on: each row
// read two values at a time and transposed, not inserted value by value.
template <int H>
FLOCK_INLINE void lanesOfRows(const double* const (&row)[kLanes], Lanes4 (&first)[H],
                              Lanes4 (&second)[H]) {
  auto field = [&](int c) -> Lanes4& { return c < H ? first[c] : second[c - H]; };
  for (int c = 0; c < 2 * H; c += 2) {
    const __m128d r0 = _mm_loadu_pd(row[0] + c);
    const __m128d r1 = _mm_loadu_pd(row[1] + c);
    const __m128d r2 = _mm_loadu_pd(row[2] + c);
    const __m128d r3 = _mm_loadu_pd(row[3] + c);
    field(c) = {_mm_unpacklo_pd(r0, r1), _mm_unpacklo_pd(r2, r3)};
    field(c + 1) = {_mm_unpackhi_pd(r0, r1), _mm_unpackhi_pd(r2, r3)};
  }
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
    double out[kLanes];
    sqrtLaneByLane<V>(laneBits(active), x, out);
    return lanesOf(out[0], out[1], out[2], out[3]);
  }
}

#endif  // FLOCK_HAVE_SSE2

// ---- Four boids in one AVX2 register ----------------------------------------------------

#if defined(FLOCK_HAVE_FOUR)

// The same four lanes in the compiler's vector type (lanes.hpp), for the step of four compiled
// for AVX2 (stepFourAvx2), where they are one register. Not for SSE2 code: there GCC compares
// such lanes one by one.
// Copied as the vector: laid out outside code built for AVX2, these structs copy as blocks,
// which the AVX2 code moved in 16-byte halves and read back whole (a stalled load each).
struct WideLanes4 {
  Four v;
  WideLanes4() = default;
  WideLanes4(double x) : v(Four{x, x, x, x}) {}  // every lane x
  explicit WideLanes4(Four x) : v(x) {}
  FLOCK_INLINE WideLanes4(const WideLanes4& x) : v(x.v) {}
  FLOCK_INLINE WideLanes4& operator=(const WideLanes4& x) {
    v = x.v;
    return *this;
  }
};

struct WideMask4 {
  FourMask v;
  WideMask4() = default;
  WideMask4(FourMask x) : v(x) {}
  FLOCK_INLINE WideMask4(const WideMask4& x) : v(x.v) {}
  FLOCK_INLINE WideMask4& operator=(const WideMask4& x) {
    v = x.v;
    return *this;
  }
};

#if defined(FLOCK_HAVE_AVX2)
// The square root in one instruction. Clang will not return a 32-byte vector to code built
// without AVX, so under clang it takes the two halves.
#if !defined(__clang__)
#define FLOCK_HAVE_SQRT_AVX2 1
FLOCK_TARGET_AVX2 inline Four sqrtAvx2(Four x) {
  return reinterpret_cast<Four>(_mm256_sqrt_pd(reinterpret_cast<__m256d>(x)));
}
#endif
#endif

FLOCK_INLINE WideLanes4 wideLanesOf(double l0, double l1, double l2, double l3) {
  return WideLanes4(Four{l0, l1, l2, l3});
}
FLOCK_INLINE void storeLanes(const WideLanes4& x, double (&out)[kLanes]) {
  for (uint32_t l = 0; l < kLanes; ++l) out[l] = x.v[l];
}
// As the Lanes4 one: rows 0 and 2 of two values in one register, 1 and 3 in another, then one
// unpack a value.
template <int H>
FLOCK_INLINE void lanesOfRows(const double* const (&row)[kLanes], WideLanes4 (&first)[H],
                              WideLanes4 (&second)[H]) {
  using Two = double __attribute__((vector_size(2 * sizeof(double))));
  auto field = [&](int c) -> WideLanes4& { return c < H ? first[c] : second[c - H]; };
  for (int c = 0; c < 2 * H; c += 2) {
    Two r[kLanes];
    for (uint32_t l = 0; l < kLanes; ++l) __builtin_memcpy(&r[l], row[l] + c, sizeof(Two));
    const Four even = __builtin_shufflevector(r[0], r[2], 0, 1, 2, 3);
    const Four odd = __builtin_shufflevector(r[1], r[3], 0, 1, 2, 3);
    field(c) = WideLanes4(__builtin_shufflevector(even, odd, 0, 4, 2, 6));
    field(c + 1) = WideLanes4(__builtin_shufflevector(even, odd, 1, 5, 3, 7));
  }
}

#define FLOCK_WIDE_BINARY(op, Result)                                \
  FLOCK_INLINE Result operator op(const WideLanes4& a, const WideLanes4& b) { \
    return Result{a.v op b.v};                                        \
  }
FLOCK_WIDE_BINARY(+, WideLanes4)
FLOCK_WIDE_BINARY(-, WideLanes4)
FLOCK_WIDE_BINARY(*, WideLanes4)
FLOCK_WIDE_BINARY(/, WideLanes4)
// Ordered comparisons are false on NaN, as in C++; != is true on it.
FLOCK_WIDE_BINARY(<, WideMask4)
FLOCK_WIDE_BINARY(<=, WideMask4)
FLOCK_WIDE_BINARY(>, WideMask4)
FLOCK_WIDE_BINARY(>=, WideMask4)
FLOCK_WIDE_BINARY(==, WideMask4)
FLOCK_WIDE_BINARY(!=, WideMask4)
#undef FLOCK_WIDE_BINARY

inline constexpr FourMask kSignBits = {INT64_MIN, INT64_MIN, INT64_MIN, INT64_MIN};

// Negation flips the sign bit, as the one-boid code's does (NaN included).
FLOCK_INLINE WideLanes4 operator-(const WideLanes4& a) {
  return WideLanes4(reinterpret_cast<Four>(reinterpret_cast<FourMask>(a.v) ^ kSignBits));
}

FLOCK_INLINE WideLanes4 choose(const WideMask4& c, const WideLanes4& a, const WideLanes4& b) {
  return WideLanes4(c.v ? a.v : b.v);
}
FLOCK_INLINE WideMask4 choose(const WideMask4& c, const WideMask4& a, const WideMask4& b) {
  return {(c.v & a.v) | (~c.v & b.v)};
}
FLOCK_INLINE uint32_t laneBits(const WideMask4& c) {
#if defined(FLOCK_HAVE_AVX2)
  return laneBitsAvx2(c.v);
#else
  uint32_t bits = 0;
  for (uint32_t l = 0; l < kLanes; ++l) bits |= static_cast<uint32_t>(c.v[l] & 1) << l;
  return bits;
#endif
}
FLOCK_INLINE bool anyLane(const WideMask4& c) {
  return laneBits(c) != 0;
}
FLOCK_INLINE WideMask4 everyLane(const WideLanes4&) {
  return {FourMask{-1, -1, -1, -1}};
}
FLOCK_INLINE WideMask4 both(const WideMask4& a, const WideMask4& b) {
  return {a.v & b.v};
}
FLOCK_INLINE WideMask4 equal(const WideMask4& a, const WideMask4& b) {
  return {~(a.v ^ b.v)};
}
// Each conversion rounds as static_cast does (the current rounding mode, exact back).
FLOCK_INLINE WideLanes4 viaFloat(const WideLanes4& x) {
  return WideLanes4(__builtin_convertvector(__builtin_convertvector(x.v, FourFloats), Four));
}
FLOCK_INLINE WideMask4 isNaN(const WideLanes4& x) {
  return {x.v != x.v};
}
FLOCK_INLINE WideMask4 either(const WideMask4& a, const WideMask4& b) {
  return {a.v | b.v};
}
FLOCK_INLINE WideLanes4 absOf(const WideLanes4& x) {
  return WideLanes4(reinterpret_cast<Four>(reinterpret_cast<FourMask>(x.v) & ~kSignBits));
}
FLOCK_INLINE WideLanes4 negativeAbsOf(const WideLanes4& x) {
  return WideLanes4(reinterpret_cast<Four>(reinterpret_cast<FourMask>(x.v) | kSignBits));
}

// sqrtpd is IEEE's square root, so it stands in for the variant's only when that is known to
// be the standard one; any other is called lane by lane, and only in the active lanes (the
// others give 0).
template <class V>
FLOCK_INLINE WideLanes4 sqrtWhere(const WideMask4& active, const WideLanes4& x) {
  if constexpr (V::kStandardSqrt) {
#if defined(FLOCK_HAVE_SQRT_AVX2)
    return WideLanes4(sqrtAvx2(x.v));
#else
    const __m128d lo = _mm_sqrt_pd(__builtin_shufflevector(x.v, x.v, 0, 1));
    const __m128d hi = _mm_sqrt_pd(__builtin_shufflevector(x.v, x.v, 2, 3));
    return WideLanes4(__builtin_shufflevector(lo, hi, 0, 1, 2, 3));
#endif
  } else {
    double out[kLanes];
    sqrtLaneByLane<V>(laneBits(active), x, out);
    return wideLanesOf(out[0], out[1], out[2], out[3]);
  }
}

#endif  // FLOCK_HAVE_FOUR

}  // namespace detail
}  // namespace flock
