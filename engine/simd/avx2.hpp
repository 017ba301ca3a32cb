// Width AVX2: four lanes in one register (Four, with FourMask for its conditions and for the
// four-boid search's candidate keys), and the AVX2 kernels of the tree's build. Included by
// lanes.hpp where the build has AVX2.
//
// The lanes are the compiler's vector types, which compile to one register only in code built
// for AVX2 (FLOCK_TARGET_AVX2): each is used only inside such a function, everything it calls
// inlined into it directly. In SSE2 code GCC compares such lanes one by one; and code inlined
// into a function of its own outside code built for AVX2 first, then into one within (a
// lambda, a wrapper), came out slower than code inlined into it at once.
#pragma once

#include <immintrin.h>

#include <algorithm>
#include <cstdint>

namespace flock {
namespace detail {

inline bool hasAvx2() {
  static const bool has = __builtin_cpu_supports("avx2");
  return has;
}

using Four = double __attribute__((vector_size(4 * sizeof(double))));
// What comparing two Four gives: all ones or all zeros in each 64-bit lane (its element type
// is the compiler's choice of 64-bit integer).
using FourMask = decltype(Four{} < Four{});
using FourFloats = float __attribute__((vector_size(4 * sizeof(float))));

// Clang refuses a 32-byte vector passed by value from code built without AVX (a caller before
// it is inlined), so there a mask is taken by reference; GCC's code is faster by value.
#if defined(__clang__)
using FourMaskArg = const FourMask&;
#else
using FourMaskArg = FourMask;
#endif
// Bit l set where lane l holds: one instruction where it is inlined into code built for AVX2.
FLOCK_TARGET_AVX2 inline uint32_t laneBitsAvx2(FourMaskArg m) {
  return static_cast<uint32_t>(_mm256_movemask_pd(reinterpret_cast<__m256d>(m)));
}

// The square root in one instruction. Clang will not return a 32-byte vector to code built
// without AVX, so under clang it takes the two halves.
#if !defined(__clang__)
#define FLOCK_HAVE_SQRT_AVX2 1
FLOCK_TARGET_AVX2 inline Four sqrtAvx2(Four x) {
  return reinterpret_cast<Four>(_mm256_sqrt_pd(reinterpret_cast<__m256d>(x)));
}
#endif

// The lanes are the vector types themselves, so that every copy and assignment of them is one
// vector move in the code built for AVX2: a struct around one, laid out outside that code,
// copies as a block, which the AVX2 code moved in 16-byte halves and read back whole (a
// stalled load each).
template <>
struct LaneTypes<Simd::avx2> {
  using Lanes = Four;
  using Mask = FourMask;
  using Keys = FourMask;  // signed 64-bit, ordered as integers
};
template <>
inline constexpr uint32_t kLaneCount<Four> = kLanes;

// Made as a value: set lane by lane into memory, the lanes were stored one at a time and read
// back as a vector before their stores had left.
template <>
struct LaneMake<Four> {
  using Value = double;
  static FLOCK_INLINE Four all(double x) { return Four{x, x, x, x}; }
  static FLOCK_INLINE Four of(double l0, double l1, double l2, double l3) {
    return Four{l0, l1, l2, l3};
  }
};
template <>
struct LaneMake<FourMask> {
  using Value = int64_t;
  static FLOCK_INLINE FourMask all(int64_t x) { return FourMask{x, x, x, x}; }
};

template <>
FLOCK_INLINE Four loadLanes<Four>(const double* p) {
  Four x;
  __builtin_memcpy(&x, p, sizeof x);
  return x;
}
FLOCK_INLINE void storeLanes(const Four& x, double* out) {
  __builtin_memcpy(out, &x, sizeof x);
}
FLOCK_INLINE double lane(const Four& x, uint32_t l) {
  return x[l];
}
FLOCK_INLINE int64_t lane(const FourMask& x, uint32_t l) {
  return x[l];
}
// As the SSE2 one: rows 0 and 2 of two values in one register, 1 and 3 in another, then one
// unpack a value.
template <int H>
FLOCK_INLINE void lanesOfRows(const double* const (&row)[kLanes], Four (&first)[H],
                              Four (&second)[H]) {
  using Two = double __attribute__((vector_size(2 * sizeof(double))));
  auto field = [&](int c) -> Four& { return c < H ? first[c] : second[c - H]; };
  for (int c = 0; c < 2 * H; c += 2) {
    Two r[kLanes];
    for (uint32_t l = 0; l < kLanes; ++l) __builtin_memcpy(&r[l], row[l] + c, sizeof(Two));
    const Four even = __builtin_shufflevector(r[0], r[2], 0, 1, 2, 3);
    const Four odd = __builtin_shufflevector(r[1], r[3], 0, 1, 2, 3);
    field(c) = __builtin_shufflevector(even, odd, 0, 4, 2, 6);
    field(c + 1) = __builtin_shufflevector(even, odd, 1, 5, 3, 7);
  }
}

// The arithmetic and comparisons are the vector types' own, each lane IEEE's operation on
// doubles; ordered comparisons are false on NaN, != is true on it, and negation flips the
// sign bit (NaN included), as in the one-boid code.

inline constexpr FourMask kSignBits = {INT64_MIN, INT64_MIN, INT64_MIN, INT64_MIN};

// Of two masks or keys as of two values: a mask's lanes are all ones or all zeros.
FLOCK_INLINE Four choose(const FourMask& c, const Four& a, const Four& b) {
  return c ? a : b;
}
FLOCK_INLINE FourMask choose(const FourMask& c, const FourMask& a, const FourMask& b) {
  return c ? a : b;
}
FLOCK_INLINE uint32_t laneBits(const FourMask& c) {
  return laneBitsAvx2(c);
}
FLOCK_INLINE bool anyLane(const FourMask& c) {
  return laneBits(c) != 0;
}
FLOCK_INLINE FourMask everyLane(const Four&) {
  return FourMask{-1, -1, -1, -1};
}
FLOCK_INLINE FourMask both(const FourMask& a, const FourMask& b) {
  return a & b;
}
FLOCK_INLINE FourMask either(const FourMask& a, const FourMask& b) {
  return a | b;
}
FLOCK_INLINE FourMask equal(const FourMask& a, const FourMask& b) {
  return ~(a ^ b);
}
// Each conversion rounds as static_cast does (the current rounding mode, exact back).
FLOCK_INLINE Four viaFloat(const Four& x) {
  return __builtin_convertvector(__builtin_convertvector(x, FourFloats), Four);
}
FLOCK_INLINE FourMask isNaN(const Four& x) {
  return x != x;
}
FLOCK_INLINE Four absOf(const Four& x) {
  return reinterpret_cast<Four>(reinterpret_cast<FourMask>(x) & ~kSignBits);
}
FLOCK_INLINE Four negativeAbsOf(const Four& x) {
  return reinterpret_cast<Four>(reinterpret_cast<FourMask>(x) | kSignBits);
}

// sqrtpd is IEEE's square root, so it stands in for the variant's only when that is known to
// be the standard one; any other is called lane by lane, and only in the active lanes (the
// others give 0).
template <class V>
FLOCK_INLINE Four sqrtWhere(const FourMask& active, const Four& x) {
  if constexpr (V::kStandardSqrt) {
#if defined(FLOCK_HAVE_SQRT_AVX2)
    return sqrtAvx2(x);
#else
    const __m128d lo = _mm_sqrt_pd(__builtin_shufflevector(x, x, 0, 1));
    const __m128d hi = _mm_sqrt_pd(__builtin_shufflevector(x, x, 2, 3));
    return __builtin_shufflevector(lo, hi, 0, 1, 2, 3);
#endif
  } else {
    double in[kLanes];
    double out[kLanes];
    storeLanes(x, in);
    sqrtLaneByLane<V>(laneBits(active), in, out);
    return Four{out[0], out[1], out[2], out[3]};
  }
}

// ---- The tree's build ---------------------------------------------------------------------

template <>
struct KeyBlockOf<Simd::avx2> {
  using Type = int32_t __attribute__((vector_size(32)));
};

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
template <>
struct KeyPartition<Simd::avx2> {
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

// Each of the n distinct keys' rank among them (N keys of room, a multiple of eight, up to 32),
// each key against B eights of them a turn.
template <uint32_t B, uint32_t N>
FLOCK_TARGET_AVX2 FLOCK_INLINE void leafRanksOf(const int32_t (&keys)[N], uint32_t n,
                                                uint32_t (&rank)[N]) {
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

template <uint32_t N>
FLOCK_TARGET_AVX2 inline void leafRanksAvx2(int32_t (&keys)[N], uint32_t n, uint32_t (&rank)[N]) {
  static_assert(N % 8 == 0 && N <= 32, "a leaf's keys in four registers at most");
  for (uint32_t k = n; k < N; ++k) keys[k] = INT32_MAX;  // below none
  switch ((n + 7) / 8) {
    case 1:
      return leafRanksOf<1>(keys, n, rank);
    case 2:
      return leafRanksOf<2>(keys, n, rank);
    case 3:
      return leafRanksOf<3>(keys, n, rank);
    default:
      return leafRanksOf<N / 8>(keys, n, rank);
  }
}

}  // namespace detail
}  // namespace flock
