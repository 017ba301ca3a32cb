// A boid's neighbourhood: its nearest neighbours, who of them is in front, and the local rules
// (heading matching, separation, speed factors) the step mixes in.
//
// Everything here reads the step's snapshot (prevPos, prevDir) and boid j's own boidSpeed,
// and writes only boid j's neighbour slots, so the order in which boids are visited does
// not matter.
#pragma once

#include <cstdint>

#include "records.hpp"
#include "rules_lanes.hpp"

namespace flock {

template <int D>
struct Neighborhood {
  double matchVec[D];
  double avoidVec[D];
  float candidateSpeed;
};

// ---- Vector helpers ---------------------------------------------------------------------

namespace detail {

// Where `active` holds: v divided by its length rounded to single precision, unless that
// length is zero (NaN divides through). The square root is taken in the active lanes only.
template <class V, int D, class T, class M>
void normalizeWhere(M active, T (&v)[D]) {
  if (!anyLane(active)) return;
  T sumSq = v[0] * v[0] + v[1] * v[1];
  if constexpr (D == 3) sumSq = sumSq + v[2] * v[2];
  const T len = viaFloat(sqrtWhere<V>(active, sumSq));
  const M divide = both(active, len != 0.0);
  for (int a = 0; a < D; ++a) v[a] = choose(divide, v[a] / len, v[a]);
}

}  // namespace detail

// The length is rounded to single precision; a length that rounds to zero leaves v as it is.
template <class V, int D>
void normalize(double (&v)[D]) {
  detail::normalizeWhere<V>(true, v);
}

template <class V = ListVariant>
void normalize3(double (&v)[3]) {
  normalize<V, 3>(v);
}

template <class V = ListVariant>
void normalize2(double (&v)[2]) {
  normalize<V, 2>(v);
}

// Squared distance between p and q; the spatial search sums y before x.
template <int D>
double squaredDistance(const double (&p)[D], const double (&q)[D]) {
  const double dx = p[0] - q[0];
  const double dy = p[1] - q[1];
  if constexpr (D == 3) {
    const double dz = p[2] - q[2];
    return (dy * dy + dx * dx) + dz * dz;
  } else {
    return dx * dx + dy * dy;
  }
}

// ---- In front ---------------------------------------------------------------------------

namespace detail {

// One plane of the in-front test for a viewer at (au, av) heading (du, dv): which side of the
// line of slope -dv/du through the viewer a boid lies on, slope and intercept in single
// precision. They depend on the viewer alone, so they are taken once for all its neighbours.
template <class T>
struct FrontPlane {
  T au, av, du, dv;
  T m, yi;
};

template <class T>
FrontPlane<T> frontPlane(T au, T av, T du, T dv) {
  const T m = viaFloat(-dv / du);
  return {au, av, du, dv, m, viaFloat(av - m * au)};
}

// A zero slope is not special-cased: its infinities and NaN decide the comparison as IEEE
// arithmetic gives them.
template <class T>
auto inFrontOf(const FrontPlane<T>& v, T bu, T bv) {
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
FrontView<D, T> frontView(const T (&ap)[D], const T (&ad)[D]) {
  if constexpr (D == 3) {
    return {{frontPlane(ap[0], ap[1], ad[0], ad[1]), frontPlane(ap[1], ap[2], ad[1], ad[2])}};
  } else {
    return {{frontPlane(ap[0], ap[1], ad[0], ad[1])}};
  }
}

// Spatial: the y-z test counts only where the x-y test passes.
template <int D, class T>
auto inFrontOf(const FrontView<D, T>& view, const T (&bp)[D]) {
  const auto xy = inFrontOf(view.plane[0], bp[0], bp[1]);
  if constexpr (D == 3) {
    if (!anyLane(xy)) return xy;
    return both(xy, inFrontOf(view.plane[1], bp[1], bp[2]));
  } else {
    return xy;
  }
}

}  // namespace detail

inline bool inFrontPlane(double au, double av, double du, double dv, double bu, double bv) {
  return detail::inFrontOf(detail::frontPlane(au, av, du, dv), bu, bv);
}

// The in-front test of a viewer at ap heading ad for a neighbour at bp.
template <int D>
bool inFrontAt(const double (&ap)[D], const double (&ad)[D], const double (&bp)[D]) {
  return detail::inFrontOf(detail::frontView(ap, ad), bp);
}

template <class V>
bool inFront(const BoidRecord<3, V>& a, const BoidRecord<3, V>& b) {
  return inFrontAt(a.prevPos, a.prevDir, b.prevPos);
}

template <class V>
bool inFrontXY(const BoidRecord<2, V>& a, const BoidRecord<2, V>& b) {
  return inFrontAt(a.prevPos, a.prevDir, b.prevPos);
}

// ---- Nearest neighbours -----------------------------------------------------------------

// Fills boid j's first `neighbors` slots with the nearest other boids, nearest first, by a
// scan in index order. Strict comparisons: on equal distances the lower index stays ahead,
// and a distance equal to the last slot's does not enter. The used distances restart at the
// sentinel each call but the indices never do, so an unfilled slot keeps an index from before
// (its own, or one shifted down into it during this call).
//
// This scan is the reference: the tree and the grid leave every slot bit-identical.
template <int D, class V>
void findNeighbors(FlockRecord<D, V>& f, int32_t j) {
  const int n = f.neighbors < kMaxNeighbors ? f.neighbors : kMaxNeighbors;
  BoidRecord<D, V>& bj = f.boids[j];
  for (int k = 0; k < n; ++k) bj.nbrDistSq[k] = kNeighborSentinel;
  for (int32_t i = 0; i < f.number; ++i) {
    if (i == j) continue;
    const double d = squaredDistance(bj.prevPos, f.boids[i].prevPos);
    if (!(d < bj.nbrDistSq[n - 1])) continue;
    int k = n - 1;
    while (k > 0 && bj.nbrDistSq[k - 1] > d) {
      bj.nbrDistSq[k] = bj.nbrDistSq[k - 1];
      bj.nbrIndex[k] = bj.nbrIndex[k - 1];
      --k;
    }
    bj.nbrDistSq[k] = d;
    bj.nbrIndex[k] = static_cast<typename V::Index>(i);
  }
}

// ---- Local rules ------------------------------------------------------------------------

// Where the rules read the snapshot of boid j's neighbours: the records themselves (the scan),
// or a copy the step's search laid out in its own order. snapshot(k) gives slot k's boid as
// {prevPos, prevDir}.
template <int D>
struct SnapshotRef {
  const double (&pos)[D];
  const double (&dir)[D];
};

namespace detail {

// What the rules read of one slot: its distance and its boid's snapshot, for one boid or for
// one lane per boid.
template <int D, class T>
struct SlotLanes {
  T d;
  T pos[D];
  T dir[D];
};

// The rules' results; the candidate speed already rounded to single precision.
template <int D, class T>
struct RulesResult {
  T matchVec[D];
  T avoidVec[D];
  T candidateSpeed;
};

// The local rules for one boid or for one boid per lane; every lane takes the same number of
// slots. slot(k) gives slot k as SlotLanes.
template <int D, class V, class T, class Slot>
RulesResult<D, T> localRulesOf(const FlockRecord<D, V>& f, const T (&P)[D], const T (&H)[D], T s,
                               Slot&& slot) {
  using M = decltype(s < s);
  const int n = f.neighbors < kMaxNeighbors ? f.neighbors : kMaxNeighbors;
  const double accelFactor = f.accel / 100.0;
  const double prefdist = static_cast<double>(static_cast<float>(f.prefdist));
  const FrontView<D, T> view = frontView(P, H);

  RulesResult<D, T> out;
  T avoidSum[D];
  // Unrolled: as a loop, GCC made each array a memset of its own (a rep stos).
#pragma GCC unroll 3
  for (int a = 0; a < D; ++a) out.matchVec[a] = out.avoidVec[a] = avoidSum[a] = 0.0;
  T close = 0.0;
  for (int k = 0; k < n; ++k) {
    const SlotLanes<D, T> m = slot(k);
    for (int a = 0; a < D; ++a) out.matchVec[a] = out.matchVec[a] + m.dir[a];
    const M isClose = m.d < f.crowdDistSq;
    if (anyLane(isClose)) {
      T dist = sqrtWhere<V>(isClose, m.d);
      dist = choose(dist == 0.0, T(kCloseFloor), dist);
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
    for (int a = 0; a < D; ++a) out.avoidVec[a] = choose(anyClose, avoidSum[a] / close, T(0.0));
    normalizeWhere<V>(anyClose, out.matchVec);
  }
  out.candidateSpeed = viaFloat(s);
  return out;
}

}  // namespace detail

// Walks every used slot of boid j, filled or not: each neighbour's heading is matched, a
// close one (d < crowdDistSq) pushes boid j away, and each slot multiplies or divides the
// speed by accel / 100. Call only with neighbors of 1 or more, after the search. P and H are
// boid j's prevPos and prevDir, s its boidSpeed.
template <int D, class V, class Slot>
Neighborhood<D> localRulesFrom(const FlockRecord<D, V>& f, const double (&P)[D],
                               const double (&H)[D], double s, const double* nbrDistSq,
                               Slot&& snapshot) {
  const detail::RulesResult<D, double> r =
      detail::localRulesOf(f, P, H, s, [nbrDistSq, &snapshot](int k) {
        const SnapshotRef<D> m = snapshot(k);
        detail::SlotLanes<D, double> slot;
        slot.d = nbrDistSq[k];
        for (int a = 0; a < D; ++a) {
          slot.pos[a] = m.pos[a];
          slot.dir[a] = m.dir[a];
        }
        return slot;
      });
  Neighborhood<D> out;
  for (int a = 0; a < D; ++a) {
    out.matchVec[a] = r.matchVec[a];
    out.avoidVec[a] = r.avoidVec[a];
  }
  out.candidateSpeed = static_cast<float>(r.candidateSpeed);
  return out;
}

// The rules for boid j, its neighbours read from the records.
template <int D, class V>
Neighborhood<D> localRules(const FlockRecord<D, V>& f, int32_t j) {
  const BoidRecord<D, V>& bj = f.boids[j];
  return localRulesFrom(f, bj.prevPos, bj.prevDir, bj.boidSpeed, bj.nbrDistSq,
                        [&f, &bj](int k) -> SnapshotRef<D> {
                          const BoidRecord<D, V>& bm = f.boids[bj.nbrIndex[k]];
                          return {bm.prevPos, bm.prevDir};
                        });
}

// The scan, then the local rules. Call only with neighbors of 1 or more.
template <int D, class V>
Neighborhood<D> neighborhood(FlockRecord<D, V>& f, int32_t j) {
  findNeighbors(f, j);
  return localRules(f, j);
}

}  // namespace flock
