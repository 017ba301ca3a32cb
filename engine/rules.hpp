// The rules of a boid's step, in the order the step applies them: what its neighbours
// contribute (their headings matched, the close ones pushing it away, each slowing or speeding
// it), then the pull of the centre and of the attraction point, the walls, the mix with its old
// heading, the clamp of its speed, and the move.
//
// Each rule is written once, for one boid (T a double, conditions bool) and for one boid per
// lane (T lanes of doubles, simd/lanes.hpp); every lane does what the one-boid code does. They
// read the step's snapshot (positions and headings from before the step) and the boid's own
// speed, so the order in which boids are stepped does not matter. Lanes pass by reference, or
// in functions always inlined: a compiler may keep a rule out of line, and a 32-byte vector
// passed by value between code built for AVX2 and code built without it is passed two ways.
#pragma once

#include <cstdint>

#include "records.hpp"
#include "simd/lanes.hpp"

namespace flock {
namespace detail {

// ---- Normalisation ----------------------------------------------------------------------

// Where `active` holds: v divided by its length rounded to single precision, unless that
// length is zero (NaN divides through). The square root is taken in the active lanes only.
template <class V, int D, class T, class M>
FLOCK_INLINE void normalizeWhere(const M& active, T (&v)[D]) {
  if (!anyLane(active)) return;
  T sumSq = v[0] * v[0] + v[1] * v[1];
  if constexpr (D == 3) sumSq = sumSq + v[2] * v[2];
  const T len = viaFloat(sqrtWhere<V>(active, sumSq));
  const M divide = both(active, len != 0.0);
  for (int a = 0; a < D; ++a) v[a] = choose(divide, v[a] / len, v[a]);
}

// ---- In front ---------------------------------------------------------------------------

// One plane of the in-front test for a viewer at (au, av) heading (du, dv): which side of the
// line of slope -dv/du through the viewer a boid lies on, slope and intercept in single
// precision. They depend on the viewer alone, so they are taken once for all its neighbours.
template <class T>
struct FrontPlane {
  T au, av, du, dv;
  T m, yi;
};

template <class T>
FLOCK_INLINE FrontPlane<T> frontPlane(const T& au, const T& av, const T& du, const T& dv) {
  const T m = viaFloat(-dv / du);
  return {au, av, du, dv, m, viaFloat(av - m * au)};
}

// A zero slope is not special-cased: its infinities and NaN decide the comparison as IEEE
// arithmetic gives them.
template <class T>
FLOCK_INLINE auto inFrontOf(const FrontPlane<T>& v, const T& bu, const T& bv) {
  const T xl = (bv - v.yi) / v.m;
  const auto sloped = v.du != 0.0;                                 // NaN counts as not zero
  return choose(sloped, choose(bu >= xl, v.du > 0.0, v.du < 0.0),  // unordered: the second
                choose(v.dv > 0.0, bv > v.av, bv < v.av));
}

// Spatial: the x-y plane, then the y-z plane; planar: the x-y plane alone.
template <int D, class T>
struct FrontView {
  FrontPlane<T> plane[D - 1];
};

// Built in place: copied as a whole, GCC moved the four-lane planes in halves.
template <int D, class T>
FLOCK_INLINE FrontView<D, T> frontView(const T (&ap)[D], const T (&ad)[D]) {
  if constexpr (D == 3) {
    return {{frontPlane(ap[0], ap[1], ad[0], ad[1]), frontPlane(ap[1], ap[2], ad[1], ad[2])}};
  } else {
    return {{frontPlane(ap[0], ap[1], ad[0], ad[1])}};
  }
}

// Whether bp is in front of the viewer: spatial, the y-z test counts only where the x-y test
// passes.
template <int D, class T>
FLOCK_INLINE auto inFrontOf(const FrontView<D, T>& view, const T (&bp)[D]) {
  const auto xy = inFrontOf(view.plane[0], bp[0], bp[1]);
  if constexpr (D == 3) {
    if (!anyLane(xy)) return xy;
    return both(xy, inFrontOf(view.plane[1], bp[1], bp[2]));
  } else {
    return xy;
  }
}

}  // namespace detail

// ---- The neighbours ---------------------------------------------------------------------

// What the rules read of one neighbour slot: its squared distance and its boid's snapshot.
template <int D, class T>
struct Slot {
  T d;
  T pos[D];
  T dir[D];
};

// What a boid's neighbours contribute: the matched heading, the push away from the close
// ones, and the speed they leave, rounded to single precision. Without neighbours (neighbors
// below 1) it is all zeros: no matching, no push, and a candidate speed of 0.
template <int D, class T = double>
struct Neighborhood {
  T matchVec[D];
  T avoidVec[D];
  T candidateSpeed;
};

namespace detail {

// The rules of every used slot, filled or not, for a boid at P heading H with the given speed
// (neighbors of 1 or more): each neighbour's heading is matched, a close one (d below
// crowdDistSq) pushes the boid away, and each slot multiplies or divides the speed by
// accel / 100. Every lane takes the same number of slots; slot(k) gives slot k as a Slot.
template <int D, class V, class T, class SlotOf>
FLOCK_INLINE Neighborhood<D, T> neighborRules(const FlockRecord<D, V>& f, const T (&P)[D],
                                              const T (&H)[D], const T& speed, SlotOf&& slot) {
  using M = decltype(speed < speed);
  const int n = f.neighbors < kMaxNeighbors ? f.neighbors : kMaxNeighbors;
  const double accelFactor = f.accel / 100.0;
  const double prefdist = static_cast<double>(static_cast<float>(f.prefdist));
  const FrontView<D, T> view = frontView(P, H);

  Neighborhood<D, T> out;
  T avoidSum[D];
  // Unrolled: as a loop, GCC made each array a memset of its own (a rep stos).
#pragma GCC unroll 3
  for (int a = 0; a < D; ++a) out.matchVec[a] = out.avoidVec[a] = avoidSum[a] = T{};
  T close{};
  T s = speed;
  for (int k = 0; k < n; ++k) {
    const Slot<D, T> m = slot(k);
    for (int a = 0; a < D; ++a) out.matchVec[a] = out.matchVec[a] + m.dir[a];
    const M isClose = m.d < f.crowdDistSq;
    if (anyLane(isClose)) {
      T dist = sqrtWhere<V>(isClose, m.d);
      dist = choose(dist == 0.0, broadcast<T>(kCloseFloor), dist);
      const T r = prefdist / dist;
      for (int a = 0; a < D; ++a) {
        const T delta = m.pos[a] - P[a];
        avoidSum[a] = choose(isClose, (avoidSum[a] - delta) - r * delta, avoidSum[a]);
      }
      close = choose(isClose, close + 1.0, close);
    }
    // Something close ahead, or nothing close behind, slows the boid; the other two speed it.
    s = choose(equal(inFrontOf(view, m.pos), isClose), s / accelFactor, s * accelFactor);
  }
  const M anyClose = close > 0.0;
  if (anyLane(anyClose)) {
    for (int a = 0; a < D; ++a) out.avoidVec[a] = choose(anyClose, avoidSum[a] / close, T{});
    normalizeWhere<V>(anyClose, out.matchVec);
  }
  out.candidateSpeed = viaFloat(s);
  return out;
}

// ---- The move ---------------------------------------------------------------------------

// Walls push back along an axis whose look-ahead lies beyond a bound: strict comparisons,
// the first bound wins, and a NaN look-ahead gets no push.
template <class T>
FLOCK_INLINE T wallPush(const T& lookAhead, const T& heading, double first, double second) {
  return choose(lookAhead < first, absOf(heading),
                choose(lookAhead > second, negativeAbsOf(heading), T{}));
}

// In range keeps the value; above maxspeed gives maxspeed; anything else (NaN too) minspeed.
template <class T>
FLOCK_INLINE T clampSpeed(const T& v, double minspeed, double maxspeed) {
  return choose(both(minspeed <= v, v <= maxspeed), v,
                choose(v > maxspeed, broadcast<T>(maxspeed), broadcast<T>(minspeed)));
}

// A boid's move, or one per lane, once its neighbourhood nb is known: the pulls of the centre
// and of the attraction point, the walls, the mix with the old heading, the speed clamp and
// the move. P and H are its prevPos and prevDir, s its boidSpeed; gives its new dir and speed,
// and moves pos.
template <int D, class V, class T>
FLOCK_INLINE void moveOf(const FlockRecord<D, V>& f, const T (&P)[D], const T (&H)[D], const T& s,
                         const Neighborhood<D, T>& nb, double moveScale, T (&dir)[D], T& speed,
                         T (&pos)[D]) {
  T centerVec[D];
  T attractVec[D];
  for (int a = 0; a < D; ++a) {
    centerVec[a] = f.centerPt[a] - P[a];
    attractVec[a] = f.attractpt[a] - P[a];
  }
  const auto all = everyLane(s);
  normalizeWhere<V>(all, centerVec);
  normalizeWhere<V>(all, attractVec);

  for (int a = 0; a < D; ++a) {
    const T heading = H[a];
    const T lookAhead = (heading * s) * f.edgedist + P[a];
    const T wallVec =
        wallPush(lookAhead, heading, lowerBound(f.flyrect, a), upperBound(f.flyrect, a));
    const T steer =
        (((centerVec[a] * f.center + attractVec[a] * f.attract) + nb.matchVec[a] * f.match) +
         nb.avoidVec[a] * f.avoid) +
        wallVec * f.repel;
    dir[a] = steer / f.inertia + heading * f.inertia;
  }
  normalizeWhere<V>(all, dir);

  speed = clampSpeed(nb.candidateSpeed, f.minspeed, f.maxspeed);
  for (int a = 0; a < D; ++a) pos[a] = (speed * dir[a]) * moveScale + pos[a];
}

}  // namespace detail

using detail::clampSpeed;
using detail::wallPush;

// ---- One boid ---------------------------------------------------------------------------

// A boid's snapshot where the rules read it: references to its position and heading.
template <int D>
struct SnapshotRef {
  const double (&pos)[D];
  const double (&dir)[D];
};

// The rules of boid j's neighbours once its slots are found (neighbors of 1 or more). P and H
// are its prevPos and prevDir, s its boidSpeed; snapshot(k) gives slot k's boid as
// {prevPos, prevDir}, from the records or from the search's copy of them.
template <int D, class V, class Snapshot>
FLOCK_INLINE Neighborhood<D> neighborRulesFrom(const FlockRecord<D, V>& f, const double (&P)[D],
                                               const double (&H)[D], double s,
                                               const double* nbrDistSq, Snapshot&& snapshot) {
  return detail::neighborRules(f, P, H, s, [nbrDistSq, &snapshot](int k) {
    const auto m = snapshot(k);
    Slot<D, double> slot;
    slot.d = nbrDistSq[k];
    for (int a = 0; a < D; ++a) {
      slot.pos[a] = m.pos[a];
      slot.dir[a] = m.dir[a];
    }
    return slot;
  });
}

// One boid's move from its neighbourhood; P and H are its prevPos and prevDir (from the
// records or from the search's copy of them). Out of line: which of two NaNs an operation
// passes on follows the code the compiler makes, and every one-boid move must run this code.
template <int D, class V>
FLOCK_NOINLINE void moveBoid(const FlockRecord<D, V>& f, BoidRecord<D, V>& b, const double (&P)[D],
                             const double (&H)[D], const Neighborhood<D>& nb, double moveScale) {
  detail::moveOf(f, P, H, b.boidSpeed, nb, moveScale, b.dir, b.boidSpeed, b.pos);
}

}  // namespace flock
