// The flock records: boids, flocks, flight boxes, and the two variants they come in.
//
// One template serves both engines (D = 3 spatial, D = 2 planar) and both variants (the list
// variant of the list objects, the matrix variant of the matrix objects). Everything that
// differs between the variants lives in the variant policy types below, nowhere else.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>

#include "simd/inline.hpp"

namespace flock {

inline constexpr int kMaxNeighbors = 4;
inline constexpr double kNeighborSentinel = 4294967295.0;
inline constexpr double kCloseFloor = 1e-7;
inline constexpr int32_t kListMaxBoids = 32767;  // list-variant indices are signed 16-bit

// Output layout selected by a front end; the engine never reads it.
enum OutputMode : int { kModePositions = 0, kModeWithPrevious = 1, kModeWithMotion = 2 };

// The list variant keeps no value counts; [[no_unique_address]] makes them take no space.
struct NoCount {};

// ---- Variant policies ------------------------------------------------------------------
//
// Index/Mode/Count: field types. unitRandom: a raw draw of the injected source into [0, 1].
// sqrt/sin/cos: the maths functions of the variant. kStandardSqrt: sqrt is known to be IEEE's
// correctly rounded one (std::sqrt), so a vector square root may stand in for it.

struct ListVariant {
  using Index = int16_t;
  using Mode = int16_t;
  using Count = NoCount;
  static constexpr bool kInitReplacesArray = false;
  static constexpr bool kStandardSqrt = true;
  // The raw source gives 0 … 32767 (the reference generator of the C standard).
  static double unitRandom(uint32_t raw) { return static_cast<double>(raw) / 32767.0; }
  static double sqrt(double x) { return std::sqrt(x); }
  static double sin(double x) { return std::sin(x); }
  static double cos(double x) { return std::cos(x); }
};

// Maths: a type with static double sqrt/sin/cos(double), supplied by the owner (the matrix
// objects pass the host's jit_math_*), so the engine needs nothing from the host. Its sqrt
// counts as standard only when Maths says so (a static constexpr bool kStandardSqrt).
template <class Maths>
struct MatrixVariant {
  using Index = int32_t;
  using Mode = int8_t;
  using Count = int32_t;
  static constexpr bool kInitReplacesArray = true;
  static constexpr bool kStandardSqrt = requires { requires Maths::kStandardSqrt; };
  // The raw source is the host's jit_rand; only its low 16 bits are used.
  static double unitRandom(uint32_t raw) { return static_cast<double>(raw & 0xFFFFu) / 65535.0; }
  static double sqrt(double x) { return Maths::sqrt(x); }
  static double sin(double x) { return Maths::sin(x); }
  static double cos(double x) { return Maths::cos(x); }
};

// Standard maths, for a matrix-variant flock outside the host (tests, benchmarks).
struct StdMaths {
  static constexpr bool kStandardSqrt = true;
  static double sqrt(double x) { return std::sqrt(x); }
  static double sin(double x) { return std::sin(x); }
  static double cos(double x) { return std::cos(x); }
};

// ---- Records ---------------------------------------------------------------------------

template <int D, class V>
struct BoidRecord {
  double prevPos[D];  // position at the start of the current step
  double pos[D];      // position after the latest step
  double prevDir[D];  // heading at the start of the current step
  double dir[D];      // heading after the latest step
  double boidSpeed;
  typename V::Index nbrIndex[kMaxNeighbors];  // nearest first
  double nbrDistSq[kMaxNeighbors];
};
template <class V>
using Boid = BoidRecord<3, V>;
template <class V>
using PlanarBoid = BoidRecord<2, V>;

// The flight box, in storage order; the bounds of axis a are lowerBound/upperBound below.
template <int D>
struct FlyRectT;
template <>
struct FlyRectT<3> {
  double left, right, top, bottom, front, back;
};
template <>
struct FlyRectT<2> {
  double left, right, top, bottom;
};
using FlyRect = FlyRectT<3>;
using PlanarFlyRect = FlyRectT<2>;

// The first bound of an axis pushes toward positive values, the second toward negative.
template <int D>
inline double lowerBound(const FlyRectT<D>& r, int axis) {
  if constexpr (D == 3) {
    if (axis == 2) return r.front;
  }
  return axis == 0 ? r.left : r.top;
}
template <int D>
inline double upperBound(const FlyRectT<D>& r, int axis) {
  if constexpr (D == 3) {
    if (axis == 2) return r.back;
  }
  return axis == 0 ? r.right : r.bottom;
}

template <int D, class V>
struct FlockRecord {
  typename V::Mode mode;
  int32_t number;
  int32_t neighbors;
  FlyRectT<D> flyrect;
  [[no_unique_address]] typename V::Count flyrectCount;
  double minspeed;
  double maxspeed;
  double center;
  double attract;
  double match;
  double avoid;
  double repel;
  double edgedist;
  double speed;
  double inertia;
  double accel;
  double prefdist;
  double crowdDistSq;
  double centerPt[D];
  [[no_unique_address]] typename V::Count centerPtCount;
  double attractpt[D];
  [[no_unique_address]] typename V::Count attractptCount;
  BoidRecord<D, V>* boids;
  double degToRad;
  double radToDeg;
  int32_t workers;  // the threads whose parts of a step its block has room for (flockSetWorkers)
};
template <class V>
using Flock = FlockRecord<3, V>;
template <class V>
using PlanarFlock = FlockRecord<2, V>;

// An empty flock (a list-variant count of 0, or a failed creation) is left alone by steps,
// resets and per-boid edits.
template <int D, class V>
bool flockEmpty(const FlockRecord<D, V>& f) {
  return f.number <= 0 || f.boids == nullptr;
}

// ---- Distance ----------------------------------------------------------------------------

// The sum of the squares of a difference, as every distance of the engine is taken: the spatial
// one sums y before x. T is a double or lanes of doubles (simd/lanes.hpp), of which it is
// small enough to be inlined wherever it is used.
template <int D, class T>
FLOCK_INLINE T sumOfSquares(const T (&d)[D]) {
  if constexpr (D == 3) {
    return (d[1] * d[1] + d[0] * d[0]) + d[2] * d[2];
  } else {
    return d[0] * d[0] + d[1] * d[1];
  }
}

// Squared distance between p and q.
template <int D>
double squaredDistance(const double (&p)[D], const double (&q)[D]) {
  double d[D];
  for (int a = 0; a < D; ++a) d[a] = p[a] - q[a];
  return sumOfSquares(d);
}

// ---- Owner-supplied services ------------------------------------------------------------

// Where the boid array comes from. resize gives a block of newBytes (block may be null) that
// begins with what fits of the old block, or null, leaving the old block untouched; release
// frees a block of that size.
struct BoidAllocator {
  void* (*resize)(void* ctx, void* block, size_t oldBytes, size_t newBytes);
  void (*release)(void* ctx, void* block, size_t bytes);
  void* ctx;
};

// The list plug-ins' generator: the example rand() the C standard gives, whose draws are the
// same on every platform. State 1 when loaded, as rand()'s before any srand().
struct CRandom {
  uint32_t next = 1;
};
inline uint32_t crandDraw(CRandom& g) {
  g.next = g.next * 1103515245u + 12345u;
  return (g.next / 65536u) % 32768u;
}
inline void crandSeed(CRandom& g, uint32_t seed) {
  g.next = seed;
}

}  // namespace flock
