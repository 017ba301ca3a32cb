// A boid's neighbourhood: its nearest neighbours, who of them is in front, and the local rules
// (heading matching, separation, speed factors) the step mixes in.
//
// Everything here reads the step's snapshot (prevPos, prevDir) and boid j's own boidSpeed,
// and writes only boid j's neighbour slots, so the order in which boids are visited does
// not matter.
#pragma once

#include <cstdint>

#include "records.hpp"

namespace flock {

template <int D>
struct Neighborhood {
  double matchVec[D];
  double avoidVec[D];
  float candidateSpeed;
};

// ---- Vector helpers ---------------------------------------------------------------------

// The length is rounded to single precision; a length that rounds to zero leaves v as it is.
template <class V, int D>
void normalize(double (&v)[D]) {
  double sumSq = v[0] * v[0] + v[1] * v[1];
  if constexpr (D == 3) sumSq = sumSq + v[2] * v[2];
  const float len = static_cast<float>(V::sqrt(sumSq));
  if (len != 0.0f) {  // NaN divides through
    const double l = static_cast<double>(len);
    for (int a = 0; a < D; ++a) v[a] = v[a] / l;
  }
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

// One plane of the in-front test for a viewer at (au, av) heading (du, dv): which side of the
// line of slope -dv/du through the viewer b lies on, slope and intercept in single precision.
// A zero slope is not special-cased: its infinities and NaN decide the comparison as IEEE
// arithmetic gives them.
inline bool inFrontPlane(double au, double av, double du, double dv, double bu, double bv) {
  if (du != 0.0) {  // NaN counts as not zero
    const float m = static_cast<float>(-dv / du);
    const float yi = static_cast<float>(av - static_cast<double>(m) * au);
    const double xl = (bv - static_cast<double>(yi)) / static_cast<double>(m);
    return bu >= xl ? du > 0.0 : du < 0.0;  // unordered takes the second branch
  }
  return dv > 0.0 ? bv > av : bv < av;
}

// The in-front test of a viewer at ap heading ad for a neighbour at bp. Spatial: the x-y test,
// then (only if it passes) the same test in y-z; planar: the x-y test alone.
template <int D>
bool inFrontAt(const double (&ap)[D], const double (&ad)[D], const double (&bp)[D]) {
  const bool xy = inFrontPlane(ap[0], ap[1], ad[0], ad[1], bp[0], bp[1]);
  if constexpr (D == 3) {
    return xy && inFrontPlane(ap[1], ap[2], ad[1], ad[2], bp[1], bp[2]);
  } else {
    return xy;
  }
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

// Walks every used slot of boid j, filled or not: each neighbour's heading is matched, a
// close one (d < crowdDistSq) pushes boid j away, and each slot multiplies or divides the
// speed by accel / 100. Call only with neighbors of 1 or more, after the search. P and H are
// boid j's prevPos and prevDir, s its boidSpeed.
template <int D, class V, class Slot>
Neighborhood<D> localRulesFrom(const FlockRecord<D, V>& f, const double (&P)[D],
                               const double (&H)[D], double s, const double* nbrDistSq,
                               Slot&& snapshot) {
  const int n = f.neighbors < kMaxNeighbors ? f.neighbors : kMaxNeighbors;
  const double accelFactor = f.accel / 100.0;
  const double prefdist = static_cast<double>(static_cast<float>(f.prefdist));

  Neighborhood<D> out{};
  double avoidSum[D] = {};
  int close = 0;
  for (int k = 0; k < n; ++k) {
    const SnapshotRef<D> m = snapshot(k);
    const double d = nbrDistSq[k];
    for (int a = 0; a < D; ++a) out.matchVec[a] = out.matchVec[a] + m.dir[a];
    const bool isClose = d < f.crowdDistSq;
    if (isClose) {
      double dist = V::sqrt(d);
      if (dist == 0.0) dist = kCloseFloor;
      const double r = prefdist / dist;
      for (int a = 0; a < D; ++a) {
        const double delta = m.pos[a] - P[a];
        avoidSum[a] = (avoidSum[a] - delta) - r * delta;
      }
      ++close;
    }
    // Something close ahead, or nothing close behind, slows the boid; the other two speed it.
    s = inFrontAt(P, H, m.pos) == isClose ? s / accelFactor : s * accelFactor;
  }
  if (close > 0) {
    for (int a = 0; a < D; ++a) out.avoidVec[a] = avoidSum[a] / static_cast<double>(close);
    normalize<V, D>(out.matchVec);
  }
  out.candidateSpeed = static_cast<float>(s);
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
