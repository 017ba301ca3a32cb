// Parameters of a flock: their defaults, the rule each setter applies, and the per-boid edits.
//
// A value set here is only stored; the next flockStep reads it. Nothing is recomputed on a
// set (crowdDistSq in particular stays as flockInit left it whatever prefdist becomes).
//
// Names: every operation is camelCase, the whole-flock ones flockVerb (flockInit), the
// parameter setters setParameter (setMinspeed). The per-boid edits alone keep the names of
// the messages that make them (set_pos, set_dir, set_speed, set_speedinv); the global speed's
// setter is setSpeed, the per-boid one set_speed.
#pragma once

#include <cmath>
#include <cstdint>
#include <type_traits>

#include "records.hpp"

namespace flock {

template <class V>
inline constexpr bool kIsListVariant = std::is_same_v<V, ListVariant>;

inline constexpr double kDegToRad = 0.017453292519943295;
inline constexpr double kRadToDeg = 57.29577951308232;
inline constexpr double kMinspeedFloor = 1e-6;
inline constexpr double kZeroInertia = 1e-6;
inline constexpr double kDefaultCrowdDistSq = 0.0625;
inline constexpr int32_t kMatrixInitNumber = 12;

// ---- Defaults ---------------------------------------------------------------------------

template <int D>
constexpr FlyRectT<D> defaultFlyrect() {
  if constexpr (D == 3) {
    return {-1.0, 1.0, 1.0, -1.0, 1.0, -1.0};
  } else {
    return {-1.0, 1.0, 1.0, -1.0};
  }
}

// ---- Boid count -------------------------------------------------------------------------

// The count a request for n boids gives. List variant: taken as given, 0 or less being an
// empty flock, but the 16-bit indices cap it at kListMaxBoids. Matrix variant: at least one.
template <class V>
constexpr int32_t numberRule(int32_t n) {
  if constexpr (kIsListVariant<V>) {
    return n > kListMaxBoids ? kListMaxBoids : n;
  } else {
    return n < 1 ? 1 : n;
  }
}

// True when a list-variant request is cut to kListMaxBoids (the front end reports it).
constexpr bool listNumberLimited(int32_t n) {
  return n > kListMaxBoids;
}

// ---- Setters ----------------------------------------------------------------------------

template <int D>
void setNeighbors(FlockRecord<D, ListVariant>& f, int32_t n) {
  f.neighbors = n > kMaxNeighbors ? kMaxNeighbors : n;
}

// The matrix attribute arrives as a number: capped at 4 (NaN included), then truncated.
// Anything below the 32-bit range is stored as its lowest value, which also switches the
// neighbourhood off, instead of converting out of range.
template <int D, class M>
void setNeighbors(FlockRecord<D, MatrixVariant<M>>& f, double n) {
  if (!(n <= static_cast<double>(kMaxNeighbors))) n = kMaxNeighbors;
  if (n < static_cast<double>(INT32_MIN)) n = static_cast<double>(INT32_MIN);
  f.neighbors = static_cast<int32_t>(n);
}

template <int D>
void setMode(FlockRecord<D, ListVariant>& f, int32_t mode) {
  f.mode = static_cast<int16_t>(mode < kModePositions    ? kModePositions
                                : mode > kModeWithMotion ? kModeWithMotion
                                                         : mode);
}

// The matrix object's mode is its 8-bit attribute: any value is kept as the host gives it.
template <int D, class M>
void setMode(FlockRecord<D, MatrixVariant<M>>& f, int32_t mode) {
  f.mode = static_cast<int8_t>(mode);
}

template <int D, class V>
void setMinspeed(FlockRecord<D, V>& f, double v) {
  f.minspeed = v > kMinspeedFloor ? v : kMinspeedFloor;  // NaN fails the test too
}

template <int D, class V>
void setInertia(FlockRecord<D, V>& f, double v) {
  f.inertia = v == 0.0 ? kZeroInertia : v;  // the step divides by it
}

// The parameters stored exactly as given: no clamp, NaN and infinities included.
#define FLOCK_PLAIN_SETTER(Setter, field)       \
  template <int D, class V>                     \
  void Setter(FlockRecord<D, V>& f, double v) { \
    f.field = v;                                \
  }
FLOCK_PLAIN_SETTER(setMaxspeed, maxspeed)
FLOCK_PLAIN_SETTER(setCenter, center)
FLOCK_PLAIN_SETTER(setAttract, attract)
FLOCK_PLAIN_SETTER(setMatch, match)
FLOCK_PLAIN_SETTER(setAvoid, avoid)
FLOCK_PLAIN_SETTER(setRepel, repel)
FLOCK_PLAIN_SETTER(setEdgedist, edgedist)
FLOCK_PLAIN_SETTER(setSpeed, speed)
FLOCK_PLAIN_SETTER(setAccel, accel)
FLOCK_PLAIN_SETTER(setPrefdist, prefdist)
#undef FLOCK_PLAIN_SETTER

// In storage order; each front end maps its own value order onto the fields.
template <int D, class V>
void setFlyrect(FlockRecord<D, V>& f, const FlyRectT<D>& r) {
  f.flyrect = r;
}

template <int D, class V>
void setAttractpt(FlockRecord<D, V>& f, const double (&p)[D]) {
  for (int a = 0; a < D; ++a) f.attractpt[a] = p[a];
}

// ---- The parameter table ---------------------------------------------------------------

// How a parameter's value comes, and so how the front ends handle it: one float, D floats (the
// point) or 2 × D (the box), or one of the three integers, each with a rule of its own (the
// output mode, the boid count, which reseeds, and the neighbour count). The flock's centre is
// no parameter: the step writes it, and the matrix objects show it among the parameters as a
// readout.
enum class ParamKind { kFloat, kPoint, kBox, kMode, kNumber, kNeighbors, kReadout };

// One row per parameter. A float row is complete: its field, its setter (the rule), whether
// that setter stores the value as given, and the default. The other kinds have setters of
// their own above, and their defaults in setDefaults.
template <class F>
struct Param {
  const char* name;  // the field's, and that of the message or attribute that sets it
  ParamKind kind;
  double F::*field = nullptr;
  void (*set)(F&, double) = nullptr;
  bool asGiven = false;
  double initial = 0.0;
};

// Every parameter, in the record's order. The front ends make their messages, attributes and
// dump from this table (plugins/common/param_faces.hpp).
template <class F>
inline constexpr Param<F> kParams[] = {
    {"mode", ParamKind::kMode},
    {"number", ParamKind::kNumber},
    {"neighbors", ParamKind::kNeighbors},
    {"flyrect", ParamKind::kBox},
    {"minspeed", ParamKind::kFloat, &F::minspeed, &setMinspeed, false, 0.15},
    {"maxspeed", ParamKind::kFloat, &F::maxspeed, &setMaxspeed, true, 0.25},
    {"center", ParamKind::kFloat, &F::center, &setCenter, true, 0.25},
    {"attract", ParamKind::kFloat, &F::attract, &setAttract, true, 0.3},
    {"match", ParamKind::kFloat, &F::match, &setMatch, true, 0.1},
    {"avoid", ParamKind::kFloat, &F::avoid, &setAvoid, true, 0.1},
    {"repel", ParamKind::kFloat, &F::repel, &setRepel, true, 0.5},
    {"edgedist", ParamKind::kFloat, &F::edgedist, &setEdgedist, true, 0.5},
    {"speed", ParamKind::kFloat, &F::speed, &setSpeed, true, 0.1},
    {"inertia", ParamKind::kFloat, &F::inertia, &setInertia, false, 0.2},
    {"accel", ParamKind::kFloat, &F::accel, &setAccel, true, 0.1},
    {"prefdist", ParamKind::kFloat, &F::prefdist, &setPrefdist, true, 0.25},
    {"centerPt", ParamKind::kReadout},
    {"attractpt", ParamKind::kPoint},
};

// Every parameter flockInit restores; mode, number, centerPt and the angle factors stay.
template <int D, class V>
void setDefaults(FlockRecord<D, V>& f) {
  for (const auto& p : kParams<FlockRecord<D, V>>) {
    if (p.kind == ParamKind::kFloat) f.*p.field = p.initial;
  }
  f.neighbors = 2;
  f.flyrect = defaultFlyrect<D>();
  for (double& a : f.attractpt) a = 0.0;
  f.crowdDistSq = kDefaultCrowdDistSq;
}

// ---- Per-boid edits ---------------------------------------------------------------------

// The boid an edit of index i lands on: null for an empty flock, else i clamped into it.
template <int D, class V>
BoidRecord<D, V>* editTarget(FlockRecord<D, V>& f, int32_t i) {
  if (flockEmpty(f)) return nullptr;
  if (i < 0) i = 0;
  if (i > f.number - 1) i = f.number - 1;
  return &f.boids[i];
}

template <int D, class V>
void set_pos(FlockRecord<D, V>& f, int32_t i, const double (&p)[D]) {
  if (auto* b = editTarget(f, i)) {
    for (int a = 0; a < D; ++a) b->prevPos[a] = b->pos[a] = p[a];
  }
}

// Stored as given, not normalised: the next step's mix normalises the new heading.
template <int D, class V>
void set_dir(FlockRecord<D, V>& f, int32_t i, const double (&d)[D]) {
  if (auto* b = editTarget(f, i)) {
    for (int a = 0; a < D; ++a) b->prevDir[a] = b->dir[a] = d[a];
  }
}

// Not clamped here: the next step starts from this speed and clamps its own result.
template <int D, class V>
void set_speed(FlockRecord<D, V>& f, int32_t i, double s) {
  if (auto* b = editTarget(f, i)) b->boidSpeed = s;
}

template <int D, class V>
void set_speedinv(FlockRecord<D, V>& f, int32_t i) {
  if (auto* b = editTarget(f, i)) b->boidSpeed *= -1.0;
}

}  // namespace flock
