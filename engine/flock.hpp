// The flock engines' operations: what the list, matrix and render front ends call.
//
// Every operation takes the flock first. F is a FlockRecord<D, V> (Flock<V>, PlanarFlock<V>).
// Rng is any callable giving a raw draw (uint32_t) of the variant's source, passed as an lvalue
// or a temporary: the list objects pass their plug-in's CRandom (0 … 32767), the matrix objects
// the host's jit_rand. Operations that replace the boid array return false, leaving the flock
// exactly as it was, when the array cannot be had.
//
//   bool flockCreate(F&, int32_t number, int mode, const BoidAllocator&, Rng&&)  list variant
//   bool flockCreate(F&, const BoidAllocator&, Rng&&)                            matrix variant
//   void flockBegin(F&)        what creation does first: angle factors, no array, defaults
//   bool flockInit(F&, const BoidAllocator&, Rng&&)  defaults; matrix variant: 12 new boids
//   void flockReset(F&, Rng&&)                       reseed every boid
//   bool flockResizeArray(F&, int32_t n, const BoidAllocator&)  number rule, array, number
//   bool flockResize(F&, int32_t n, const BoidAllocator&, Rng&&) the above, then flockReset
//   void flockStep(F&)                               one step, no allocation
//   void flockStepWith(F&, NeighborMethod)           the same, its neighbour search chosen
//                                                    (bySize as flockStep, scan, grid)
//   void flockFree(F&, const BoidAllocator&)         release the array
//   int32_t numberRule<V>(int32_t n); bool listNumberLimited(int32_t n)
//   size_t arrayBytes<D, V>(size_t count)   bytes of the block of count boids (boids and grid)
//   size_t boidBytes(const F&)              bytes of the flock's block now
//
//   setters (the parameter's rule applied): setNeighbors (list: int32_t; matrix: double),
//   setMode (list variant clamps 0 … 2; matrix stores), setMinspeed, setMaxspeed, setCenter,
//   setAttract, setMatch, setAvoid, setRepel, setEdgedist, setSpeed, setInertia, setAccel,
//   setPrefdist (double); setFlyrect(F&, const FlyRectT<D>&); setAttractpt(F&, const double(&)[D])
//
//   per-boid edits (empty flock: nothing; index clamped into the flock):
//   set_pos(F&, int32_t i, const double(&)[D]), set_dir(F&, int32_t i, const double(&)[D]),
//   set_speed(F&, int32_t i, double), set_speedinv(F&, int32_t i); editTarget(F&, i) gives
//   the boid an edit of index i lands on (null for an empty flock)
//
//   helpers: neighborhood(F&, j) -> Neighborhood<D>; findNeighbors(F&, j) (the scan);
//   localRules(F&, j) (from filled slots); prepareNeighborSearch(F&, NeighborMethod) -> the
//   step's search, findNeighbors(F&, search, j), neighborhood(F&, search, j); inFront(a, b),
//   inFrontXY(a, b); normalize3<V>(double(&)[3]), normalize2<V>(double(&)[2])
#pragma once

#include "neighbor_tree.hpp"
#include "neighborhood.hpp"
#include "params.hpp"
#include "seeding.hpp"
#include "step.hpp"
