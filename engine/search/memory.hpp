// The search's memory and state, shared by the tree and the grid: the snapshot in the search's
// order, the gathered points, the tree's nodes and the grid's cells. It sits behind the boid
// array in the flock's one block (arrayBytes), so a step allocates nothing and a resize of the
// array resizes it too.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>

#include "ranges.hpp"
#include "records.hpp"
#include "simd/lanes.hpp"

namespace flock {

namespace detail {

// Boids in a leaf at most: of 8, 16, 32 and 64, the fastest steps (bench/step_bench.cpp), more
// distances four at a time and fewer levels to walk than the smaller leaves.
inline constexpr uint32_t kLeafBoids = 32;

// ---- Memory -----------------------------------------------------------------------------

// One boid's snapshot, in the search's order.
template <int D>
struct SnapPoint {
  double pos[D];
  double dir[D];
};

// A gathered boid: its snapshot position and index, from which the tree or the grid is built.
template <int D>
struct SearchPoint {
  double p[D];
  int32_t index;
};

// A node of the tree, numbered from 1 as in a heap (children 2k and 2k + 1); every leaf is at
// the same depth. Its boids are the places begin … end - 1 of the search's order, and lo, hi the
// box of their positions (empty: lo above hi).
template <int D>
struct TreeNode {
  double lo[D];
  double hi[D];
  uint32_t begin;
  uint32_t end;
  int32_t axis;  // an inner node's: the axis its range was split along
};

// Leaves below which the tree of `count` boids ends (a power of two).
inline uint32_t treeLeaves(size_t count) {
  uint32_t leaves = 1;
  while (static_cast<size_t>(leaves) * kLeafBoids < count) leaves *= 2;
  return leaves;
}

// Cells a grid of `count` boids may have, and one at least: one per boid planar, one per two
// spatial, where each gave the faster step (a spatial block holds three times the cells).
template <int D>
size_t gridCellCapacity(size_t count) {
  return (D == 2 ? count : count / 2) + 1;
}

// The tree's keys take one 64-bit word per boid and these behind them (a vector's overrun).
inline constexpr size_t kKeySpare = 4;

// Bytes behind the boid array: the positions one array per axis (padded for the lanes), the
// snapshot and the gathered points, the nodes, the tree's split keys, the grid's slab bounds
// (one pair per slab, and every axis has fewer slabs than the grid has cells plus D), then the
// 32-bit arrays: the boid at each place of the search's order, each boid's place, its grid
// cell, and the grid's cell starts.
template <int D>
size_t searchBytes(size_t count) {
  const size_t cells = gridCellCapacity<D>(count);
  return (static_cast<size_t>(D) * (count + kLanes - 1)) * sizeof(double) +
         count * (sizeof(SnapPoint<D>) + sizeof(SearchPoint<D>) + 3 * sizeof(uint32_t)) +
         2 * static_cast<size_t>(treeLeaves(count)) * sizeof(TreeNode<D>) +
         (count + kKeySpare) * sizeof(uint64_t) + 2 * (cells + D) * sizeof(double) +
         (cells + 1) * sizeof(uint32_t);
}

template <int D>
struct SearchMemory {
  double* column[D];
  SnapPoint<D>* snap;
  SearchPoint<D>* points;
  TreeNode<D>* nodes;
  uint64_t* splitKeys;  // the tree's keys of one range while it is split, and their spare room
  int32_t* order;       // the boid at each place
  uint32_t* placeOf;    // each boid's place
  uint32_t* cellOf;     // the grid's cell of each gathered point
  double* slabs;        // the grid's slab bounds
  uint32_t* cellStart;  // the grid's first place of each cell, and one past the last
};

template <int D, class V>
SearchMemory<D> searchMemory(FlockRecord<D, V>& f) {
  const size_t n = static_cast<size_t>(f.number);
  SearchMemory<D> m;
  auto* at = reinterpret_cast<double*>(f.boids + n);
  for (int a = 0; a < D; ++a) {
    m.column[a] = at;
    at += n + kLanes - 1;
  }
  m.snap = reinterpret_cast<SnapPoint<D>*>(at);
  m.points = reinterpret_cast<SearchPoint<D>*>(m.snap + n);
  m.nodes = reinterpret_cast<TreeNode<D>*>(m.points + n);
  m.splitKeys = reinterpret_cast<uint64_t*>(m.nodes + 2 * static_cast<size_t>(treeLeaves(n)));
  m.slabs = reinterpret_cast<double*>(m.splitKeys + n + kKeySpare);
  m.order = reinterpret_cast<int32_t*>(m.slabs + 2 * (gridCellCapacity<D>(n) + D));
  m.placeOf = reinterpret_cast<uint32_t*>(m.order + n);
  m.cellOf = m.placeOf + n;
  m.cellStart = m.cellOf + n;
  return m;
}

// ---- The parts of a step on the host's workers --------------------------------------------

// The top split of the tree among several parts counts a coordinate key in this many buckets.
inline constexpr int kSplitDigitBits = 11;
inline constexpr uint32_t kSplitBuckets = 1u << kSplitDigitBits;
// The grid's slab bounds a part keeps of its own, per axis and side; a grid with more slabs
// has its bounds taken in one pass.
inline constexpr size_t kPartSlabs = 1024;

// What one part of a phase leaves for the parts to be combined in their order. Each on lines
// of its own, so that parts on different threads do not share one.
struct alignas(64) PartScratch {
  uint32_t count[kSplitBuckets];  // the top split's points per bucket; the grid's per bucket
  double lo[3];                   // the box of the part's gathered points
  double hi[3];
  double crowding;
  bool nonFinite;
};

// The slab bounds one part may keep: one per slab of every axis, which together have fewer
// slabs than the grid has cells plus D.
template <int D>
size_t partSlabs(size_t count) {
  const size_t slabs = gridCellCapacity<D>(count) + D;
  return slabs < kPartSlabs ? slabs : kPartSlabs;
}

// Behind the search's memory, the parts' scratch when more than one thread steps the flock,
// on whole cache lines: each part's record, then each part's slab bounds below and above.
template <int D>
size_t partBytes(size_t count, int32_t workers) {
  const uint32_t parts = partsOf(workers);
  if (parts == 1) return 0;
  return alignof(PartScratch) +
         parts * (sizeof(PartScratch) + 2 * partSlabs<D>(count) * sizeof(double));
}

template <int D>
struct PartMemory {
  PartScratch* part;
  double* slabs;  // part p's bounds at slabs + 2 p room, below then above
  size_t room;    // slab bounds per side
};

template <int D, class V>
PartMemory<D> partMemory(FlockRecord<D, V>& f) {
  const size_t n = static_cast<size_t>(f.number);
  const uintptr_t end =
      reinterpret_cast<uintptr_t>(f.boids) + n * sizeof(BoidRecord<D, V>) + searchBytes<D>(n);
  const uintptr_t line = alignof(PartScratch);
  PartMemory<D> m;
  m.part = reinterpret_cast<PartScratch*>((end + line - 1) / line * line);
  m.slabs = reinterpret_cast<double*>(m.part + partsOf(f.workers));
  m.room = partSlabs<D>(n);
  return m;
}

}  // namespace detail

// The largest count whose array, search memory and parts' scratch fit size_t.
template <int D, class V>
size_t maxArrayCount() {
  constexpr size_t kPerBoid = sizeof(BoidRecord<D, V>) + D * sizeof(double) +
                              sizeof(detail::SnapPoint<D>) + sizeof(detail::SearchPoint<D>) +
                              5 * sizeof(uint32_t) + 4 * sizeof(detail::TreeNode<D>) +
                              sizeof(uint64_t) + 2 * sizeof(double);
  constexpr size_t kMostParts =
      alignof(detail::PartScratch) +
      detail::partsOf(kMaxWorkers) *
          (sizeof(detail::PartScratch) + 2 * detail::kPartSlabs * sizeof(double));
  return (SIZE_MAX - 4096 - kMostParts) / kPerBoid;
}

// The one block of a flock of `count` boids: the boids, then their search memory, then the
// scratch of the parts of `workers` threads.
template <int D, class V>
size_t arrayBytes(size_t count, int32_t workers = 1) {
  return count * sizeof(BoidRecord<D, V>) + detail::searchBytes<D>(count) +
         detail::partBytes<D>(count, workers);
}

// A uniform grid over the box of the finite boids, cells numbered with x fastest. Slab t of
// axis a holds the boids of cell coordinate t on that axis; below(a, t) is the largest
// coordinate of a boid in slabs 0 … t (-inf when they are empty), above(a, t) the smallest in
// slabs t … (+inf), both data values, so the bounds they give need no margin.
template <int D>
struct GridShape {
  int32_t cells[D];
  double lo[D];
  double inv[D];  // cells per unit length; 0 on an axis of one cell
  uint32_t total;
  double* below[D];
  double* above[D];
};

template <int D>
struct NeighborSearch {
  bool tree = false;  // a tree serves every boid this step
  bool grid = false;  // a grid does; neither: the scan
  GridShape<D> shape{};
  double crowding = 0.0;  // the grid's sum of count² over its cells, once counted
  Simd simd = Simd::scalar;
  detail::SearchMemory<D> mem{};
  uint32_t firstLeaf = 1;  // the leaves are nodes firstLeaf … 2 firstLeaf - 1
  uint32_t finite = 0;     // the boids at finite positions, the first `finite` places
  uint32_t nonFinite = 0;  // while gathering: where the boids that are not finite begin
  bool gathering = false;
};

namespace detail {

template <int D>
bool hasFinitePosition(const double (&p)[D]) {
  for (int a = 0; a < D; ++a) {
    if (!std::isfinite(p[a])) return false;
  }
  return true;
}

// Boid i's snapshot at place k of the search's order; pos is its prevPos or a copy of it.
template <int D, class V>
void placeBoid(const NeighborSearch<D>& s, const FlockRecord<D, V>& f, uint32_t k, int32_t i,
               const double (&pos)[D]) {
  const BoidRecord<D, V>& b = f.boids[i];
  s.mem.order[k] = i;
  s.mem.placeOf[i] = k;
  for (int a = 0; a < D; ++a) {
    s.mem.column[a][k] = pos[a];
    s.mem.snap[k].pos[a] = pos[a];
    s.mem.snap[k].dir[a] = b.prevDir[a];
  }
}

template <int D, class V>
void placeBoid(const NeighborSearch<D>& s, const FlockRecord<D, V>& f, uint32_t k, int32_t i) {
  placeBoid(s, f, k, i, f.boids[i].prevPos);
}

}  // namespace detail
}  // namespace flock
