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

// Spatial: the x-y test, then (only if it passes) the same test in y-z.
template <class V>
bool inFront(const BoidRecord<3, V>& a, const BoidRecord<3, V>& b) {
  return inFrontPlane(a.prevPos[0], a.prevPos[1], a.prevDir[0], a.prevDir[1], b.prevPos[0],
                      b.prevPos[1]) &&
         inFrontPlane(a.prevPos[1], a.prevPos[2], a.prevDir[1], a.prevDir[2], b.prevPos[1],
                      b.prevPos[2]);
}

// Planar: the x-y test alone.
template <class V>
bool inFrontXY(const BoidRecord<2, V>& a, const BoidRecord<2, V>& b) {
  return inFrontPlane(a.prevPos[0], a.prevPos[1], a.prevDir[0], a.prevDir[1], b.prevPos[0],
                      b.prevPos[1]);
}

template <int D, class V>
bool inFrontOf(const BoidRecord<D, V>& a, const BoidRecord<D, V>& b) {
  if constexpr (D == 3) {
    return inFront(a, b);
  } else {
    return inFrontXY(a, b);
  }
}

// ---- Nearest neighbours -----------------------------------------------------------------

// Fills boid j's first `neighbors` slots with the nearest other boids, nearest first, by a
// scan in index order. Strict comparisons: on equal distances the lower index stays ahead,
// and a distance equal to the last slot's does not enter. The used distances restart at the
// sentinel each call but the indices never do, so an unfilled slot keeps an index from before
// (its own, or one shifted down into it during this call).
//
// This scan is the reference: the grid of neighbor_grid.hpp leaves every slot bit-identical.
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

// Walks every used slot of boid j, filled or not: each neighbour's heading is matched, a
// close one (d < crowdDistSq) pushes boid j away, and each slot multiplies or divides the
// speed by accel / 100. Call only with neighbors of 1 or more, after the search.
template <int D, class V>
Neighborhood<D> localRules(const FlockRecord<D, V>& f, int32_t j) {
  const int n = f.neighbors < kMaxNeighbors ? f.neighbors : kMaxNeighbors;
  const BoidRecord<D, V>& bj = f.boids[j];
  const double accelFactor = f.accel / 100.0;
  const double prefdist = static_cast<double>(static_cast<float>(f.prefdist));

  Neighborhood<D> out{};
  double avoidSum[D] = {};
  int close = 0;
  double s = bj.boidSpeed;
  for (int k = 0; k < n; ++k) {
    const BoidRecord<D, V>& bm = f.boids[bj.nbrIndex[k]];
    const double d = bj.nbrDistSq[k];
    for (int a = 0; a < D; ++a) out.matchVec[a] = out.matchVec[a] + bm.prevDir[a];
    const bool isClose = d < f.crowdDistSq;
    if (isClose) {
      double dist = V::sqrt(d);
      if (dist == 0.0) dist = kCloseFloor;
      const double r = prefdist / dist;
      for (int a = 0; a < D; ++a) {
        const double delta = bm.prevPos[a] - bj.prevPos[a];
        avoidSum[a] = (avoidSum[a] - delta) - r * delta;
      }
      ++close;
    }
    // Something close ahead, or nothing close behind, slows the boid; the other two speed it.
    s = inFrontOf(bj, bm) == isClose ? s / accelFactor : s * accelFactor;
  }
  if (close > 0) {
    for (int a = 0; a < D; ++a) out.avoidVec[a] = avoidSum[a] / static_cast<double>(close);
    normalize<V, D>(out.matchVec);
  }
  out.candidateSpeed = static_cast<float>(s);
  return out;
}

// The scan, then the local rules. Call only with neighbors of 1 or more.
template <int D, class V>
Neighborhood<D> neighborhood(FlockRecord<D, V>& f, int32_t j) {
  findNeighbors(f, j);
  return localRules(f, j);
}

}  // namespace flock
