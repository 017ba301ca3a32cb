// One time step of a flock: the centre, the snapshot, then per boid the five steering terms,
// the mix with the old heading, the speed clamp and the move. Allocates nothing.
#pragma once

#include <cmath>
#include <cstdint>

#include "neighbor_grid.hpp"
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

// One step, with the neighbour search of `method`; every method gives the same flock.
template <int D, class V>
void flockStepWith(FlockRecord<D, V>& f, NeighborMethod method) {
  if (flockEmpty(f)) return;
  const int32_t number = f.number;
  BoidRecord<D, V>* boids = f.boids;

  // The centre is taken before the snapshot, so it trails the positions by one step.
  for (int a = 0; a < D; ++a) {
    double sum = 0.0;
    for (int32_t i = 0; i < number; ++i) sum = sum + boids[i].prevPos[a];
    f.centerPt[a] = sum / static_cast<double>(number);
  }
  for (int32_t i = 0; i < number; ++i) {
    for (int a = 0; a < D; ++a) {
      boids[i].prevPos[a] = boids[i].pos[a];
      boids[i].prevDir[a] = boids[i].dir[a];
    }
  }

  // Each boid's step reads only the snapshot, the centre and its own speed, and writes only
  // its own fields, so the order of the boids changes nothing.
  const NeighborSearch<D> search = prepareNeighborSearch(f, method);
  const double moveScale = f.speed / 100.0;
  forEachBoid(search, f, [&f, &search, boids, moveScale](int32_t j) {
    Neighborhood<D> nb{};  // neighbors <= 0: no matching, no separation, candidate speed 0
    if (f.neighbors >= 1) nb = neighborhood(f, search, j);
    BoidRecord<D, V>& b = boids[j];
    const double s = b.boidSpeed;

    double centerVec[D];
    double attractVec[D];
    for (int a = 0; a < D; ++a) {
      centerVec[a] = f.centerPt[a] - b.prevPos[a];
      attractVec[a] = f.attractpt[a] - b.prevPos[a];
    }
    normalize<V, D>(centerVec);
    normalize<V, D>(attractVec);

    for (int a = 0; a < D; ++a) {
      const double heading = b.prevDir[a];
      const double lookAhead = (heading * s) * f.edgedist + b.prevPos[a];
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
  });
}

// The grid for large flocks, the scan for small ones.
template <int D, class V>
void flockStep(FlockRecord<D, V>& f) {
  flockStepWith(f, NeighborMethod::bySize);
}

}  // namespace flock
