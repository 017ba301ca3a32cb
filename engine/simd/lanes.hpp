// The lanes the engine's vector code is written in, and the widths a build has.
//
// A lane type holds one double (width one, scalar.hpp) or kLanes doubles side by side (sse2.hpp,
// avx2.hpp), with a mask type for its conditions. Each lane does exactly what the code for one
// double does: IEEE addition, subtraction, multiplication, division and square root, each
// rounded on its own (no contraction), and the rounding to single precision and back, so every
// width gives the same bits; a branch becomes a choice between both results. SSE2 is the
// baseline of every 64-bit x86; AVX2 is taken where the processor has it, asked once at run
// time; elsewhere only width one is built.
//
// This folder holds every test of an instruction set and every intrinsic: the code above it
// names a width only as a Simd value, reaches it through Lanes<W>, Mask<W>, kBuilt<W> and
// atWidth and through the few kernels of the tree's build declared here, and marks the
// functions it compiles for AVX2 with FLOCK_TARGET_AVX2 (nothing where the build lacks it).
#pragma once

#include <cstddef>
#include <cstdint>

#include "inline.hpp"

#if defined(__SSE2__) || defined(_M_X64)
#define FLOCK_HAVE_SSE2 1
#endif

// Not on Windows: its 64-bit ABI keeps the stack 16-byte aligned, and GCC spills 32-byte
// vectors there with aligned moves. FLOCK_NO_AVX2 (CMake's option of that name) leaves it out
// for valgrind, which cannot decode some of its instructions; SSE2 gives the same bits. The
// AVX2 lanes are the compiler's vector types, GCC's and clang's alone.
#if defined(FLOCK_HAVE_SSE2) && defined(__GNUC__) && defined(__x86_64__) && !defined(_WIN32) && \
    !defined(FLOCK_NO_AVX2)
#define FLOCK_HAVE_AVX2 1
#endif

// A function compiled for AVX2, where the build has it.
#if defined(FLOCK_HAVE_AVX2)
#define FLOCK_TARGET_AVX2 __attribute__((target("avx2")))
#else
#define FLOCK_TARGET_AVX2
#endif


namespace flock {

// The vector width of a step. Every width gives the same flock; `best` is the widest this build
// and this processor have.
enum class Simd { best, scalar, sse2, avx2 };

namespace detail {

inline constexpr uint32_t kLanes = 4;

// The lane and mask types of width W, and the lanes of signed 64-bit keys where the four-boid
// search runs at W; a width the build lacks is width one (it is never run).
template <Simd W>
struct LaneTypes {
  using Lanes = double;
  using Mask = bool;
  using Keys = int64_t;
};
template <Simd W>
using Lanes = typename LaneTypes<W>::Lanes;
template <Simd W>
using Mask = typename LaneTypes<W>::Mask;
template <Simd W>
using Keys = typename LaneTypes<W>::Keys;

// How many doubles a lane type holds.
template <class L>
inline constexpr uint32_t kLaneCount = 1;

// Lanes read from kLaneCount<L> consecutive doubles.
template <class L>
L loadLanes(const double* p);

// How lanes of type L are made: LaneMake<L>::all(x), every lane x (a Value), and, for four
// lanes, LaneMake<L>::of(l0, l1, l2, l3).
template <class L>
struct LaneMake;

template <class L>
FLOCK_INLINE L broadcast(typename LaneMake<L>::Value x) {
  return LaneMake<L>::all(x);
}
template <class L>
FLOCK_INLINE L lanesOf(double l0, double l1, double l2, double l3) {
  return LaneMake<L>::of(l0, l1, l2, l3);
}
// Four lanes, lane l being value(l).
template <class L, class Value>
FLOCK_INLINE L gatherLanes(Value&& value) {
  return lanesOf<L>(value(0), value(1), value(2), value(3));
}

// The narrow keys of the tree's split (32-bit, below 2^31) counted KeyBlock<W> at a time, and
// partitioned by KeyPartition<W>{spare} (scalar.hpp): by default one key at a time, in place.
template <Simd W>
struct KeyBlockOf {
  using Type = uint32_t;
};
template <Simd W>
using KeyBlock = typename KeyBlockOf<W>::Type;

// Each of a leaf's n distinct keys' rank among them, N keys of room: defined where the build
// has AVX2 (avx2.hpp), and called only there.
template <uint32_t N>
FLOCK_TARGET_AVX2 inline void leafRanksAvx2(int32_t (&keys)[N], uint32_t n, uint32_t (&rank)[N]);

}  // namespace detail
}  // namespace flock

#include "scalar.hpp"
#if defined(FLOCK_HAVE_SSE2)
#include "sse2.hpp"
#endif
#if defined(FLOCK_HAVE_AVX2)
#include "avx2.hpp"
#endif

namespace flock {
namespace detail {

// Whether this build has width W.
template <Simd W>
inline constexpr bool kBuilt = W == Simd::scalar
#if defined(FLOCK_HAVE_SSE2)
                               || W == Simd::sse2
#endif
#if defined(FLOCK_HAVE_AVX2)
                               || W == Simd::avx2
#endif
    ;

// The widest width every processor the build runs on has.
inline constexpr Simd kBaseline = kBuilt<Simd::sse2> ? Simd::sse2 : Simd::scalar;

// The width a step runs at: `best` is the widest this build and this processor have; a width
// neither has falls to the widest below it.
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

// body.template operator()<W>() for the width w names (resolved), instantiated only for the
// widths this build has.
template <class Body>
FLOCK_INLINE decltype(auto) atWidth(Simd w, Body&& body) {
#if defined(FLOCK_HAVE_AVX2)
  if (w == Simd::avx2) return body.template operator()<Simd::avx2>();
#endif
#if defined(FLOCK_HAVE_SSE2)
  if (w == Simd::sse2) return body.template operator()<Simd::sse2>();
#endif
  (void)w;
  return body.template operator()<Simd::scalar>();
}

// Hints that the cache line at p is to be read soon.
FLOCK_INLINE void prefetch(const void* p) {
#if defined(__GNUC__)
  __builtin_prefetch(p);
#else
  (void)p;
#endif
}

// Hints that every cache line of *p is to be written soon.
template <class T>
void prefetchForWrite(const T* p) {
#if defined(__GNUC__)
  const char* bytes = reinterpret_cast<const char*>(p);
  for (size_t at = 0; at < sizeof(T); at += 64) __builtin_prefetch(bytes + at, 1);
  __builtin_prefetch(bytes + sizeof(T) - 1, 1);
#else
  (void)p;
#endif
}

// The lesser or greater of two values, lane by lane, neither a NaN (of equal ones either: the
// same bits wherever no zero is signed).
template <class L>
FLOCK_INLINE L lesser(const L& a, const L& b) {
  return choose(a < b, a, b);
}
template <class L>
FLOCK_INLINE L greater(const L& a, const L& b) {
  return choose(a > b, a, b);
}

// The least and greatest coordinates on each axis of the points 0, stride, 2 stride, … below
// count (count > 0; Point has p[D]), each as std::min and std::max would take them in turn.
template <int D, class Point>
void boundsOf(const Point* points, uint32_t count, uint32_t stride, double (&lo)[D],
              double (&hi)[D]) {
#if defined(FLOCK_HAVE_SSE2)
  boundsOfSse2(points, count, stride, lo, hi);
#else
  boundsOfScalar(points, count, stride, lo, hi);
#endif
}

// The first keys of points [0, count) along axis a, as many as a vector pass takes (K: 32 or
// 64 bits), each min(max((x / 2 - low) × scale, 0), top) truncated, shifted up by placeBits,
// over its place; gives how many it wrote, the rest being the caller's.
template <class K, class Point>
uint32_t vectorKeys(const Point* points, uint32_t count, int32_t a, double low, double scale,
                    double top, int placeBits, K* keys) {
#if defined(FLOCK_HAVE_SSE2)
  return vectorKeysSse2(points, count, a, low, scale, top, placeBits, keys);
#else
  (void)points, (void)count, (void)a, (void)low, (void)scale, (void)top, (void)placeBits;
  (void)keys;
  return 0;
#endif
}

}  // namespace detail
}  // namespace flock
