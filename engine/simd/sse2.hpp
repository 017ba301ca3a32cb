// Width SSE2: four lanes in two registers of two doubles (Sse2Lanes, with Sse2Mask), and the
// SSE2 kernels of the tree's build. Included by lanes.hpp where the build has SSE2.
#pragma once

#include <emmintrin.h>

#include <cstdint>

namespace flock {
namespace detail {

// Lanes 0 and 1 in lo, 2 and 3 in hi.
struct Sse2Lanes {
  __m128d lo, hi;
  Sse2Lanes() = default;
  Sse2Lanes(double x) : lo(_mm_set1_pd(x)), hi(lo) {}  // every lane x
  Sse2Lanes(double l0, double l1, double l2, double l3)
      : lo(_mm_set_pd(l1, l0)), hi(_mm_set_pd(l3, l2)) {}
  Sse2Lanes(__m128d l, __m128d h) : lo(l), hi(h) {}
};

// A lane is all ones where the condition holds, all zeros where not.
struct Sse2Mask {
  __m128d lo, hi;
};

template <>
struct LaneTypes<Simd::sse2> {
  using Lanes = Sse2Lanes;
  using Mask = Sse2Mask;
};
template <>
inline constexpr uint32_t kLaneCount<Sse2Lanes> = kLanes;

template <>
struct LaneMake<Sse2Lanes> {
  using Value = double;
  static Sse2Lanes all(double x) { return x; }
  static Sse2Lanes of(double l0, double l1, double l2, double l3) { return {l0, l1, l2, l3}; }
};

template <>
inline Sse2Lanes loadLanes<Sse2Lanes>(const double* p) {
  return {_mm_loadu_pd(p), _mm_loadu_pd(p + 2)};
}
inline void storeLanes(const Sse2Lanes& x, double* out) {
  _mm_storeu_pd(out, x.lo);
  _mm_storeu_pd(out + 2, x.hi);
}
// Value c of each row into lane l of first[c], or of second[c - H] from H on: each row
// read two values at a time and transposed, not inserted value by value.
template <int H>
FLOCK_INLINE void lanesOfRows(const double* const (&row)[kLanes], Sse2Lanes (&first)[H],
                              Sse2Lanes (&second)[H]) {
  auto field = [&](int c) -> Sse2Lanes& { return c < H ? first[c] : second[c - H]; };
  for (int c = 0; c < 2 * H; c += 2) {
    const __m128d r0 = _mm_loadu_pd(row[0] + c);
    const __m128d r1 = _mm_loadu_pd(row[1] + c);
    const __m128d r2 = _mm_loadu_pd(row[2] + c);
    const __m128d r3 = _mm_loadu_pd(row[3] + c);
    field(c) = {_mm_unpacklo_pd(r0, r1), _mm_unpacklo_pd(r2, r3)};
    field(c + 1) = {_mm_unpackhi_pd(r0, r1), _mm_unpackhi_pd(r2, r3)};
  }
}

#define FLOCK_LANES_BINARY(op, intrinsic, Result)                     \
  inline Result operator op(const Sse2Lanes& a, const Sse2Lanes& b) { \
    return {intrinsic(a.lo, b.lo), intrinsic(a.hi, b.hi)};            \
  }
FLOCK_LANES_BINARY(+, _mm_add_pd, Sse2Lanes)
FLOCK_LANES_BINARY(-, _mm_sub_pd, Sse2Lanes)
FLOCK_LANES_BINARY(*, _mm_mul_pd, Sse2Lanes)
FLOCK_LANES_BINARY(/, _mm_div_pd, Sse2Lanes)
// Ordered comparisons are false on NaN, as in C++; != is true on it.
FLOCK_LANES_BINARY(<, _mm_cmplt_pd, Sse2Mask)
FLOCK_LANES_BINARY(<=, _mm_cmple_pd, Sse2Mask)
FLOCK_LANES_BINARY(>, _mm_cmpgt_pd, Sse2Mask)
FLOCK_LANES_BINARY(>=, _mm_cmpge_pd, Sse2Mask)
FLOCK_LANES_BINARY(==, _mm_cmpeq_pd, Sse2Mask)
FLOCK_LANES_BINARY(!=, _mm_cmpneq_pd, Sse2Mask)
#undef FLOCK_LANES_BINARY

inline __m128d signBits() {
  return _mm_set1_pd(-0.0);
}

// Negation flips the sign bit, as the one-boid code's does (NaN included).
inline Sse2Lanes operator-(const Sse2Lanes& a) {
  return {_mm_xor_pd(a.lo, signBits()), _mm_xor_pd(a.hi, signBits())};
}

inline __m128d blend(__m128d c, __m128d a, __m128d b) {
  return _mm_or_pd(_mm_and_pd(c, a), _mm_andnot_pd(c, b));
}
inline Sse2Lanes choose(const Sse2Mask& c, const Sse2Lanes& a, const Sse2Lanes& b) {
  return {blend(c.lo, a.lo, b.lo), blend(c.hi, a.hi, b.hi)};
}
inline Sse2Mask choose(const Sse2Mask& c, const Sse2Mask& a, const Sse2Mask& b) {
  return {blend(c.lo, a.lo, b.lo), blend(c.hi, a.hi, b.hi)};
}
inline uint32_t laneBits(const Sse2Mask& c) {
  return static_cast<uint32_t>(_mm_movemask_pd(c.lo) | (_mm_movemask_pd(c.hi) << 2));
}
inline bool anyLane(const Sse2Mask& c) {
  return laneBits(c) != 0;
}
inline Sse2Mask everyLane(const Sse2Lanes&) {
  const __m128d ones = _mm_castsi128_pd(_mm_set1_epi32(-1));
  return {ones, ones};
}
inline Sse2Mask both(const Sse2Mask& a, const Sse2Mask& b) {
  return {_mm_and_pd(a.lo, b.lo), _mm_and_pd(a.hi, b.hi)};
}
inline Sse2Mask equal(const Sse2Mask& a, const Sse2Mask& b) {
  const __m128d ones = _mm_castsi128_pd(_mm_set1_epi32(-1));
  return {_mm_xor_pd(_mm_xor_pd(a.lo, b.lo), ones), _mm_xor_pd(_mm_xor_pd(a.hi, b.hi), ones)};
}
// cvtpd2ps and cvtps2pd round as static_cast does (the current rounding mode, exact back).
inline Sse2Lanes viaFloat(const Sse2Lanes& x) {
  return {_mm_cvtps_pd(_mm_cvtpd_ps(x.lo)), _mm_cvtps_pd(_mm_cvtpd_ps(x.hi))};
}
inline Sse2Mask isNaN(const Sse2Lanes& x) {
  return {_mm_cmpunord_pd(x.lo, x.lo), _mm_cmpunord_pd(x.hi, x.hi)};
}
inline Sse2Mask either(const Sse2Mask& a, const Sse2Mask& b) {
  return {_mm_or_pd(a.lo, b.lo), _mm_or_pd(a.hi, b.hi)};
}
inline Sse2Lanes absOf(const Sse2Lanes& x) {
  return {_mm_andnot_pd(signBits(), x.lo), _mm_andnot_pd(signBits(), x.hi)};
}
inline Sse2Lanes negativeAbsOf(const Sse2Lanes& x) {
  return {_mm_or_pd(signBits(), x.lo), _mm_or_pd(signBits(), x.hi)};
}

// sqrtpd is IEEE's square root, so it stands in for the variant's only when that is known to
// be the standard one; any other is called lane by lane, and only in the active lanes (the
// others give 0).
template <class V>
Sse2Lanes sqrtWhere(const Sse2Mask& active, const Sse2Lanes& x) {
  if constexpr (V::kStandardSqrt) {
    return {_mm_sqrt_pd(x.lo), _mm_sqrt_pd(x.hi)};
  } else {
    double in[kLanes];
    double out[kLanes];
    storeLanes(x, in);
    sqrtLaneByLane<V>(laneBits(active), in, out);
    return {out[0], out[1], out[2], out[3]};
  }
}

// ---- The tree's build ---------------------------------------------------------------------

// boundsOf in two chains, so that each waits on half the minima: axes 0 and 1 in one vector,
// axis 2 in the low lane of another; x below lo takes x.
template <int D, class Point>
void boundsOfSse2(const Point* points, uint32_t count, uint32_t stride, double (&lo)[D],
                  double (&hi)[D]) {
  struct Chain {
    __m128d lo, hi, lo2, hi2;
  };
  auto start = [](const Point& t) {
    const __m128d p = _mm_loadu_pd(t.p);
    const __m128d z = D == 3 ? _mm_load_sd(&t.p[D - 1]) : p;
    return Chain{p, p, z, z};
  };
  auto take = [](Chain& c, const Point& t) {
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
}

// vectorKeys two coordinates at a time, as two 32-bit integers by the same roundings.
template <class K, class Point>
uint32_t vectorKeysSse2(const Point* points, uint32_t count, int32_t a, double low, double scale,
                        double top, int placeBits, K* keys) {
  uint32_t r = 0;
  const __m128d lowLanes = _mm_set1_pd(low);
  const __m128d scaleLanes = _mm_set1_pd(scale);
  const __m128d topLanes = _mm_set1_pd(top);
  const __m128d zero = _mm_setzero_pd();
  auto twoAt = [&](uint32_t at) {
    const __m128d x = _mm_loadh_pd(_mm_load_sd(&points[at].p[a]), &points[at + 1].p[a]);
    const __m128d v = _mm_mul_pd(_mm_sub_pd(_mm_mul_pd(x, _mm_set1_pd(0.5)), lowLanes), scaleLanes);
    return _mm_cvttpd_epi32(_mm_min_pd(_mm_max_pd(v, zero), topLanes));
  };
  if constexpr (sizeof(K) == 4) {
    const __m128i shift = _mm_cvtsi32_si128(placeBits);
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
  return r;
}

// Four narrow keys at a time, where the compiler has vector types.
#if defined(__GNUC__)
template <>
struct KeyBlockOf<Simd::sse2> {
  using Type = int32_t __attribute__((vector_size(16)));
};
#endif

}  // namespace detail
}  // namespace flock
