// One time step of a flock: the centre, the snapshot, then per boid the five steering terms,
// the mix with the old heading, the speed clamp and the move. Allocates nothing.
#pragma once

#include <cmath>
#include <cstdint>

#include "neighbor_search.hpp"
#include "neighborhood.hpp"
#include "records.hpp"

namespace flock {

// Walls push back along an axis whose look-ahead lies beyond a bound: strict comparisons,
// the first bound wins, and a NaN look-ahead gets no push.
inline double wallPush(double lookAhead, double heading, double first, double second) {
  if (lookAhead < first) return std::fabs(heading);
  if (lookAhead > second) return -std::fabs(heading);
  return 0.0;
}

// In range keeps the value; above maxspeed gives maxspeed; anything else (NaN too) minspeed.
inline double clampSpeed(double v, double minspeed, double maxspeed) {
  if (minspeed <= v && v <= maxspeed) return v;
  if (v > maxspeed) return maxspeed;
  return minspeed;
}

// One boid's move from its neighbourhood: the steering terms, the mix with the old heading,
// the speed clamp and the move. P and H are its prevPos and prevDir (from the records or from
// the search's copy of them).
template <int D, class V>
void moveBoid(const FlockRecord<D, V>& f, BoidRecord<D, V>& b, const double (&P)[D],
              const double (&H)[D], const Neighborhood<D>& nb, double moveScale) {
  const double s = b.boidSpeed;
  double centerVec[D];
  double attractVec[D];
  for (int a = 0; a < D; ++a) {
    centerVec[a] = f.centerPt[a] - P[a];
    attractVec[a] = f.attractpt[a] - P[a];
  }
  normalize<V, D>(centerVec);
  normalize<V, D>(attractVec);

  for (int a = 0; a < D; ++a) {
    const double heading = H[a];
    const double lookAhead = (heading * s) * f.edgedist + P[a];
    const double wallVec =
        wallPush(lookAhead, heading, lowerBound(f.flyrect, a), upperBound(f.flyrect, a));
    const double steer =
        (((centerVec[a] * f.center + attractVec[a] * f.attract) + nb.matchVec[a] * f.match) +
         nb.avoidVec[a] * f.avoid) +
        wallVec * f.repel;
    b.dir[a] = steer / f.inertia + heading * f.inertia;
  }
  normalize<V, D>(b.dir);

  b.boidSpeed = clampSpeed(static_cast<double>(nb.candidateSpeed), f.minspeed, f.maxspeed);
  for (int a = 0; a < D; ++a) b.pos[a] = (b.boidSpeed * b.dir[a]) * moveScale + b.pos[a];
}

// One step, with the neighbour search of `method` and the vector width `simd` of its
// distances; every method and width gives the same flock.
template <int D, class V>
void flockStepWith(FlockRecord<D, V>& f, NeighborMethod method, Simd simd = Simd::best) {
  if (flockEmpty(f)) return;
  const int32_t number = f.number;
  BoidRecord<D, V>* boids = f.boids;

  // One pass: the centre (taken before the snapshot, so it trails the positions by one step),
  // the snapshot, and each boid gathered for the search's tree.
  NeighborSearch<D> search = detail::beginSearch(f, method, simd);
  const bool gathering = search.gathering;
  double sum[D] = {};
  for (int32_t i = 0; i < number; ++i) {
    BoidRecord<D, V>& b = boids[i];
    for (int a = 0; a < D; ++a) {
      sum[a] = sum[a] + b.prevPos[a];
      b.prevPos[a] = b.pos[a];
      b.prevDir[a] = b.dir[a];
    }
    if (gathering) detail::gatherBoid(search, i, b.prevPos);
  }
  for (int a = 0; a < D; ++a) f.centerPt[a] = sum[a] / static_cast<double>(number);
  detail::finishSearch(search, f, method);

  // Each boid's step reads only the snapshot, the centre and its own speed, and writes only
  // its own fields, so the order of the boids changes nothing.
  const double moveScale = f.speed / 100.0;
  forEachBoid(search, f, [&f, &search, boids, moveScale](int32_t j) {
    Neighborhood<D> nb{};  // neighbors <= 0: no matching, no separation, candidate speed 0
    if (f.neighbors >= 1) nb = neighborhood(f, search, j);
    BoidRecord<D, V>& b = boids[j];
    if (detail::ordered(search)) {
      const detail::SnapPoint<D>& own = search.mem.snap[search.mem.rankOf[j]];
      moveBoid(f, b, own.pos, own.dir, nb, moveScale);
    } else {
      moveBoid(f, b, b.prevPos, b.prevDir, nb, moveScale);
    }
  });
}

// The tree for large flocks, the scan for small or crowded ones.
template <int D, class V>
void flockStep(FlockRecord<D, V>& f) {
  flockStepWith(f, NeighborMethod::bySize);
}

}  // namespace flock
