// Squared distances four candidates at a time, for the neighbour search.
//
// Each lane computes exactly what squaredDistance computes, the same subtractions, products and
// sums in the same order, each rounded on its own (no contraction), so every width gives the
// same bits. SSE2 is the baseline of every 64-bit x86; AVX2 is taken where the processor has
// it, asked once at run time; elsewhere the lanes are plain loops.
#pragma once

#include <cstdint>

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#define FLOCK_HAVE_SSE2 1
#endif

// Not on Windows: its 64-bit ABI keeps the stack 16-byte aligned, and GCC spills 32-byte
// vectors there with aligned moves. FLOCK_NO_AVX2 (CMake's option of that name) leaves it out
// for valgrind, which cannot decode some of its instructions; SSE2 gives the same bits.
#if defined(FLOCK_HAVE_SSE2) && defined(__GNUC__) && defined(__x86_64__) && !defined(_WIN32) && \
    !defined(FLOCK_NO_AVX2)
#include <immintrin.h>
#define FLOCK_HAVE_AVX2 1
#define FLOCK_TARGET_AVX2 __attribute__((target("avx2")))
#endif

// The compiler's vector types, where it has them: arithmetic on four lanes for code compiled
// for AVX2 (everything it calls inlined), each lane IEEE's operation on doubles. At SSE2 width
// GCC compares such lanes one by one, so the steps there do not use them.
#if defined(__GNUC__) && defined(FLOCK_HAVE_SSE2)
#define FLOCK_HAVE_FOUR 1
#endif

#if defined(__GNUC__)
#define FLOCK_INLINE inline __attribute__((always_inline))
#define FLOCK_FLATTEN __attribute__((flatten))
#define FLOCK_NOINLINE __attribute__((noinline))
#else
#define FLOCK_NOINLINE
#define FLOCK_INLINE inline
#define FLOCK_FLATTEN
#endif

namespace flock {

// The vector width of the search's distances. Every width gives the same flock; `best` is the
// widest this build has.
enum class Simd { best, scalar, sse2, avx2 };

namespace detail {

inline constexpr uint32_t kLanes = 4;

#if defined(FLOCK_HAVE_FOUR)
using Four = double __attribute__((vector_size(4 * sizeof(double))));
using FourMask = int64_t __attribute__((vector_size(4 * sizeof(double))));  // all ones or zeros
using FourFloats = float __attribute__((vector_size(4 * sizeof(float))));

#if defined(FLOCK_HAVE_AVX2)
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
#endif
#endif

// Candidate positions as one array per axis, padded by kLanes - 1 values after the last.
template <int D>
struct Columns {
  const double* axis[D];
};

// The squared distances from p to candidates k … k + 3 into d; bit l of the result is set
// when lane l's distance is at most limit (never for a NaN).
template <int D>
uint32_t distances4Scalar(const Columns<D>& c, uint32_t k, const double (&p)[D], double limit,
                          double* d) {
  uint32_t mask = 0;
  for (uint32_t l = 0; l < kLanes; ++l) {
    const double dx = p[0] - c.axis[0][k + l];
    const double dy = p[1] - c.axis[1][k + l];
    if constexpr (D == 3) {
      const double dz = p[2] - c.axis[2][k + l];
      d[l] = (dy * dy + dx * dx) + dz * dz;
    } else {
      d[l] = dx * dx + dy * dy;
    }
    if (d[l] <= limit) mask |= 1u << l;
  }
  return mask;
}

#if defined(FLOCK_HAVE_SSE2)
template <int D>
uint32_t distances4Sse2(const Columns<D>& c, uint32_t k, const double (&p)[D], double limit,
                        double* d) {
  const __m128d lim = _mm_set1_pd(limit);
  uint32_t mask = 0;
  for (uint32_t half = 0; half < 2; ++half) {
    const uint32_t at = k + 2 * half;
    const __m128d dx = _mm_sub_pd(_mm_set1_pd(p[0]), _mm_loadu_pd(c.axis[0] + at));
    const __m128d dy = _mm_sub_pd(_mm_set1_pd(p[1]), _mm_loadu_pd(c.axis[1] + at));
    __m128d sum;
    if constexpr (D == 3) {
      const __m128d dz = _mm_sub_pd(_mm_set1_pd(p[2]), _mm_loadu_pd(c.axis[2] + at));
      sum = _mm_add_pd(_mm_add_pd(_mm_mul_pd(dy, dy), _mm_mul_pd(dx, dx)), _mm_mul_pd(dz, dz));
    } else {
      sum = _mm_add_pd(_mm_mul_pd(dx, dx), _mm_mul_pd(dy, dy));
    }
    _mm_storeu_pd(d + 2 * half, sum);
    mask |= static_cast<uint32_t>(_mm_movemask_pd(_mm_cmple_pd(sum, lim))) << (2 * half);
  }
  return mask;
}
#endif

#if defined(FLOCK_HAVE_AVX2)
template <int D>
FLOCK_TARGET_AVX2 uint32_t distances4Avx2(const Columns<D>& c, uint32_t k, const double (&p)[D],
                                          double limit, double* d) {
  const __m256d dx = _mm256_sub_pd(_mm256_set1_pd(p[0]), _mm256_loadu_pd(c.axis[0] + k));
  const __m256d dy = _mm256_sub_pd(_mm256_set1_pd(p[1]), _mm256_loadu_pd(c.axis[1] + k));
  __m256d sum;
  if constexpr (D == 3) {
    const __m256d dz = _mm256_sub_pd(_mm256_set1_pd(p[2]), _mm256_loadu_pd(c.axis[2] + k));
    sum = _mm256_add_pd(_mm256_add_pd(_mm256_mul_pd(dy, dy), _mm256_mul_pd(dx, dx)),
                        _mm256_mul_pd(dz, dz));
  } else {
    sum = _mm256_add_pd(_mm256_mul_pd(dx, dx), _mm256_mul_pd(dy, dy));
  }
  _mm256_storeu_pd(d, sum);
  return static_cast<uint32_t>(
      _mm256_movemask_pd(_mm256_cmp_pd(sum, _mm256_set1_pd(limit), _CMP_LE_OQ)));
}

inline bool hasAvx2() {
  static const bool has = __builtin_cpu_supports("avx2");
  return has;
}
#endif

// The width a search runs at: `best` is the widest this build and this processor have; a
// width neither has falls to the widest below it.
inline Simd resolveSimd(Simd want) {
#if defined(FLOCK_HAVE_AVX2)
  if (want == Simd::best || want == Simd::avx2) return hasAvx2() ? Simd::avx2 : Simd::sse2;
#endif
#if defined(FLOCK_HAVE_SSE2)
  return want == Simd::best || want == Simd::avx2 ? Simd::sse2 : want;
#else
  return Simd::scalar;
#endif
}

}  // namespace detail
}  // namespace flock
