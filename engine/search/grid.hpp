// The nearest-neighbour search of flocks spread evenly: a uniform grid over the box of the
// step's snapshot positions, each boid's search in growing rings of cells around its own.
//
// It fills the slots as the tree does (tree.hpp), from the same memory, the same offers and
// the same exact distances: only the order of the places and the walk differ. A uniform flock
// costs the grid fewer steps of walking than the tree; a clustered one crowds its cells, and
// the step then takes the tree (search.hpp).
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "best.hpp"
#include "four.hpp"
#include "memory.hpp"
#include "records.hpp"
#include "simd/lanes.hpp"

namespace flock {
namespace detail {

// ---- The grid of one step ---------------------------------------------------------------

// The cell coordinate of x on axis a: monotone in x (a rounded difference and product, then
// truncation), which is all the slab bounds rely on.
template <int D>
int32_t gridCoord(const GridShape<D>& g, int a, double x) {
  if (g.cells[a] == 1) return 0;
  const double t = (x - g.lo[a]) * g.inv[a];
  return t >= static_cast<double>(g.cells[a] - 1) ? g.cells[a] - 1 : static_cast<int32_t>(t);
}

template <int D>
uint32_t gridCell(const GridShape<D>& g, const int32_t (&c)[D]) {
  uint32_t id = static_cast<uint32_t>(c[D - 1]);
  for (int a = D - 2; a >= 0; --a) id = id * static_cast<uint32_t>(g.cells[a]) + c[a];
  return id;
}

// The least and greatest coordinates of the points begin … end - 1 (begin < end), each as
// std::min and std::max take them in turn.
template <int D>
void pointBounds(const SearchPoint<D>* points, uint32_t begin, uint32_t end, double (&lo)[D],
                 double (&hi)[D]) {
  for (int a = 0; a < D; ++a) lo[a] = hi[a] = points[begin].p[a];
  for (uint32_t k = begin + 1; k < end; ++k) {
    for (int a = 0; a < D; ++a) {
      lo[a] = std::min(lo[a], points[k].p[a]);
      hi[a] = std::max(hi[a], points[k].p[a]);
    }
  }
}

template <int D>
bool shapeGridOver(NeighborSearch<D>& s, const double (&hi)[D]);

// Cells over the box of the gathered points, as many as gridCellCapacity gives, fewer on an
// axis the box is thin along; false when the box is not finite.
template <int D>
bool shapeGrid(NeighborSearch<D>& s) {
  double hi[D];
  pointBounds(s.mem.points, 0, s.finite, s.shape.lo, hi);
  return shapeGridOver(s, hi);
}

// The same once the box is known: the least coordinates in the grid's lo, the greatest in hi.
template <int D>
bool shapeGridOver(NeighborSearch<D>& s, const double (&hi)[D]) {
  GridShape<D>& g = s.shape;
  const size_t capacity = gridCellCapacity<D>(s.finite);
  double extent[D];
  double logVolume = 0.0;
  int wide = 0;
  for (int a = 0; a < D; ++a) {
    extent[a] = hi[a] - g.lo[a];
    if (!std::isfinite(extent[a])) return false;
    if (extent[a] > 0.0) {
      logVolume += std::log(extent[a]);
      ++wide;
    }
  }
  const double logSide =
      wide == 0 ? 0.0 : (logVolume - std::log(static_cast<double>(capacity))) / wide;
  size_t total = 1;
  for (int a = 0; a < D; ++a) {
    const double along = extent[a] > 0.0 ? std::exp(std::log(extent[a]) - logSide) : 1.0;
    g.cells[a] = along < 2.0 ? 1 : static_cast<int32_t>(std::min(along, 1e6));
    total *= static_cast<size_t>(g.cells[a]);
  }
  // Rounding may give a few cells more than there is room for: take them from the widest axis.
  while (total > capacity) {
    int widest = 0;
    for (int a = 1; a < D; ++a) widest = g.cells[a] > g.cells[widest] ? a : widest;
    total = total / static_cast<size_t>(g.cells[widest]);
    g.cells[widest] = std::max<int32_t>(1, g.cells[widest] / 2);
    total *= static_cast<size_t>(g.cells[widest]);
  }
  for (int a = 0; a < D; ++a) {
    g.inv[a] = g.cells[a] == 1 ? 0.0 : g.cells[a] / extent[a];
    if (!std::isfinite(g.inv[a])) {  // a subnormal extent
      g.cells[a] = 1;
      g.inv[a] = 0.0;
    }
  }
  double* at = s.mem.slabs;
  for (int a = 0; a < D; ++a) {
    g.below[a] = at;
    g.above[a] = at + g.cells[a];
    at += 2 * g.cells[a];
  }
  return true;
}

// The sum of count² over the cells estimated from every `stride`-th point: with c the counts
// of the sample, each a binomial draw at p = 1 / stride, (Σ c² − (1 − p) Σ c) / p² has the
// whole flock's sum as its mean. Leaves the cell starts to countGrid to clear.
template <int D>
double sampledCrowding(NeighborSearch<D>& s, uint32_t stride) {
  const GridShape<D>& g = s.shape;
  uint32_t total = 1;
  for (int a = 0; a < D; ++a) total *= static_cast<uint32_t>(g.cells[a]);
  uint32_t* count = s.mem.cellStart;
  std::fill(count, count + total, 0u);
  double sumSq = 0.0;
  double sampled = 0.0;
  for (uint32_t k = 0; k < s.finite; k += stride) {
    int32_t c[D];
    for (int a = 0; a < D; ++a) c[a] = gridCoord(g, a, s.mem.points[k].p[a]);
    sumSq += 2.0 * count[gridCell(g, c)]++ + 1.0;  // (c + 1)² − c²
    sampled += 1.0;
  }
  const double p = 1.0 / stride;
  return (sumSq - (1.0 - p) * sampled) / (p * p);
}

// The slab bounds once each holds its own slab's: over the slabs up to it (below) and from it
// on (above).
template <int D>
void spanSlabs(GridShape<D>& g) {
  for (int a = 0; a < D; ++a) {
    for (int32_t t = 1; t < g.cells[a]; ++t) {
      g.below[a][t] = std::max(g.below[a][t], g.below[a][t - 1]);
    }
    for (int32_t t = g.cells[a] - 1; t-- > 0;) {
      g.above[a][t] = std::min(g.above[a][t], g.above[a][t + 1]);
    }
  }
}

// Each gathered point's cell, the cells' counts, and the slab bounds; cellStart[c] is then
// cell c's first place. Gives the sum over the cells of count², which the choice of method
// weighs.
template <int D>
double countGrid(NeighborSearch<D>& s) {
  GridShape<D>& g = s.shape;
  g.total = 1;
  for (int a = 0; a < D; ++a) g.total *= static_cast<uint32_t>(g.cells[a]);
  uint32_t* start = s.mem.cellStart;
  std::fill(start, start + g.total + 1, 0u);
  for (int a = 0; a < D; ++a) {
    std::fill(g.below[a], g.below[a] + g.cells[a], -INFINITY);
    std::fill(g.above[a], g.above[a] + g.cells[a], INFINITY);
  }
  for (uint32_t k = 0; k < s.finite; ++k) {
    const double(&p)[D] = s.mem.points[k].p;
    int32_t c[D];
    for (int a = 0; a < D; ++a) {
      c[a] = gridCoord(g, a, p[a]);
      g.below[a][c[a]] = std::max(g.below[a][c[a]], p[a]);
      g.above[a][c[a]] = std::min(g.above[a][c[a]], p[a]);
    }
    const uint32_t id = gridCell(g, c);
    s.mem.cellOf[k] = id;
    ++start[id + 1];
  }
  spanSlabs(g);
  double crowding = 0.0;
  for (uint32_t id = 1; id <= g.total; ++id) {
    crowding += static_cast<double>(start[id]) * static_cast<double>(start[id]);
    start[id] += start[id - 1];
  }
  return crowding;
}

// The snapshot at places begin … end - 1 of the grid's order, reading the records they name,
// fetched some boids ahead.
template <int D, class V>
void placeCells(const NeighborSearch<D>& s, const FlockRecord<D, V>& f, uint32_t begin,
                uint32_t end) {
  constexpr uint32_t kAhead = 16;
  for (uint32_t k = begin; k < end; ++k) {
    if (k + kAhead < end) {
      const BoidRecord<D, V>* ahead = f.boids + s.mem.order[k + kAhead];
      prefetch(ahead->prevPos);
      prefetch(ahead->prevDir + D - 1);
    }
    placeBoid(s, f, k, s.mem.order[k]);
  }
}

// The finite boids' snapshot in the grid's order, once counted (countGrid): each boid's index
// first put at its place (in index order, so a cell keeps its boids in index order), then the
// places filled in their order, reading the records they name, fetched some boids ahead.
template <int D, class V>
void placeGrid(NeighborSearch<D>& s, const FlockRecord<D, V>& f) {
  uint32_t* start = s.mem.cellStart;
  for (uint32_t k = 0; k < s.finite; ++k) {
    s.mem.order[start[s.mem.cellOf[k]]++] = s.mem.points[k].index;
  }
  placeCells(s, f, 0, s.finite);
  // Each start has moved up to the next cell's.
  for (uint32_t id = s.shape.total; id-- > 1;) start[id] = start[id - 1];
  start[0] = 0;
  s.grid = true;
}

// ---- The search -------------------------------------------------------------------------
//
// One walk serves one boid and four side by side: it starts from a box of cells (the boid's
// own cell, or the cells of the four, all in one row) and widens it ring by ring. Each bound
// is taken from slabs beyond the box on the side away from every boid in it, so that one
// formula gives each lane its own bound; a lane is offered candidates its own walk would pass
// over, which leaves its best as it would be.

// The gap from x to slab t of axis a, seen from a box of slabs lo … hi that holds x's own:
// 0 inside it, else the difference to the slab's nearer bound (a boid's coordinate, so exact),
// which bounds every rounded difference to the boids in that slab or beyond it.
template <int D, class T>
FLOCK_INLINE T slabGap(const GridShape<D>& g, int a, int32_t lo, int32_t hi, int32_t t, T x) {
  if (t < lo) return x - g.below[a][t];
  if (t > hi) return g.above[a][t] - x;
  return T{};
}

template <Simd W, int D>
FLOCK_INLINE bool passOver(const BoidSearch<D>& q, double bound) {
  return q.best.beyond(bound);
}
template <Simd W, int D>
FLOCK_INLINE void offerCells(BoidSearch<D>& q, uint32_t begin, uint32_t end) {
  offerRange<D, W>(q, begin, end);
}
template <Simd W, int D>
FLOCK_INLINE void offerFirstCells(BoidSearch<D>& q, uint32_t begin, uint32_t end) {
  offerRange<D, W>(q, begin, end);
}
// Passed over only when no lane lets a boid at its bound enter.
template <Simd W, int D>
FLOCK_INLINE bool passOver(const FourSearch<D, W>& q, const Lanes<W>& bound) {
  return !anyLane(bound <= q.best.limit);
}
template <Simd W, int D>
FLOCK_INLINE void offerCells(FourSearch<D, W>& q, uint32_t begin, uint32_t end) {
  offerFour(q, begin, end);
}
// The first cells offered: while they hold few boids, most enter some lane, and they are
// offered with no branch on that; a crowded row is tested boid by boid.
inline constexpr uint32_t kFirstCellsEvery = 16;
template <Simd W, int D>
FLOCK_INLINE void offerFirstCells(FourSearch<D, W>& q, uint32_t begin, uint32_t end) {
  if (end - begin <= kFirstCellsEvery) return offerFourEvery(q, begin, end);
  offerFour(q, begin, end);
}

// Offers the cells x0 … x1 of the row at `c` (c[0] ignored), when its bound lets a boid enter.
template <int D, Simd W, class Q>
FLOCK_INLINE void offerRow(Q& q, const int32_t (&lo)[D], const int32_t (&hi)[D], int32_t (&c)[D],
                           int32_t x0, int32_t x1) {
  const GridShape<D>& g = q.s.shape;
  using T = decltype(sumOfSquares(q.p));
  T gap[D];
  gap[0] = x1 < lo[0]   ? slabGap(g, 0, lo[0], hi[0], x1, q.p[0])
           : x0 > hi[0] ? slabGap(g, 0, lo[0], hi[0], x0, q.p[0])
                        : T{};
  for (int a = 1; a < D; ++a) gap[a] = slabGap(g, a, lo[a], hi[a], c[a], q.p[a]);
  if (passOver<W>(q, sumOfSquares(gap))) return;
  c[0] = x0;
  const uint32_t first = gridCell(g, c);
  offerCells<W>(q, q.s.mem.cellStart[first], q.s.mem.cellStart[first + (x1 - x0) + 1]);
}

// A bound below the rounded distance from p to every boid outside the box lo … hi widened by
// r - 1 on every axis: such a boid lies in a slab at least r beyond the box on some axis, and
// a gap on one axis alone squares exactly as sumOfSquares squares it.
template <int D, class T>
FLOCK_INLINE T beyondRing(const GridShape<D>& g, const int32_t (&lo)[D], const int32_t (&hi)[D],
                          int32_t r, const T (&p)[D]) {
  T least = T{} + INFINITY;
  for (int a = 0; a < D; ++a) {
    if (lo[a] - r >= 0) least = lesser(least, slabGap(g, a, lo[a], hi[a], lo[a] - r, p[a]));
    if (hi[a] + r < g.cells[a]) {
      least = lesser(least, slabGap(g, a, lo[a], hi[a], hi[a] + r, p[a]));
    }
  }
  return least * least;
}

// The block of cells within one of the box lo … hi on every axis (the box one row: lo and hi
// differ along x at most), a row at a time: its own row first, so that the bounds of the
// others rule more out.
template <int D, Simd W, class Q>
FLOCK_INLINE void offerBlock(Q& q, const int32_t (&lo)[D], const int32_t (&hi)[D]) {
  const GridShape<D>& g = q.s.shape;
  const uint32_t* start = q.s.mem.cellStart;
  const int32_t x0 = std::max(lo[0] - 1, 0);
  const auto cells = static_cast<uint32_t>(std::min(hi[0] + 1, g.cells[0] - 1) - x0 + 1);
  int32_t at[D];
  for (int a = 0; a < D; ++a) at[a] = lo[a];
  at[0] = x0;
  const uint32_t ownRow = gridCell(g, at);
  offerFirstCells<W>(q, start[ownRow], start[ownRow + cells]);
  // Per axis but x: the gap to the slabs on either side, and the step between their rows.
  using T = decltype(sumOfSquares(q.p));
  T gap[D][3] = {};
  int32_t stride[D] = {1};
  int32_t below[D] = {}, above[D] = {};
  for (int a = 1; a < D; ++a) {
    stride[a] = stride[a - 1] * g.cells[a - 1];
    below[a] = lo[a] > 0 ? -1 : 0;
    above[a] = lo[a] + 1 < g.cells[a] ? 1 : 0;
    if (below[a] < 0) gap[a][0] = slabGap(g, a, lo[a], hi[a], lo[a] - 1, q.p[a]);
    if (above[a] > 0) gap[a][2] = slabGap(g, a, lo[a], hi[a], lo[a] + 1, q.p[a]);
  }
  const int32_t zLo = D == 3 ? below[D - 1] : 0;
  const int32_t zHi = D == 3 ? above[D - 1] : 0;
  T rowGap[D] = {};
  for (int32_t dz = zLo; dz <= zHi; ++dz) {
    if constexpr (D == 3) rowGap[2] = gap[2][dz + 1];
    for (int32_t dy = below[1]; dy <= above[1]; ++dy) {
      if (dy == 0 && dz == 0) continue;
      rowGap[1] = gap[1][dy + 1];
      if (passOver<W>(q, sumOfSquares(rowGap))) continue;
      const uint32_t row = ownRow + static_cast<uint32_t>(dy * stride[1] + dz * stride[D - 1]);
      offerCells<W>(q, start[row], start[row + cells]);
    }
  }
}

// The block around the box lo … hi, then ring after ring of cells (whole rows where the row
// lies on the ring, its two end cells elsewhere) until no boid beyond the rings done can enter.
template <int D, Simd W, class Q>
FLOCK_INLINE void walkGrid(Q& q, const int32_t (&lo)[D], const int32_t (&hi)[D]) {
  const GridShape<D>& g = q.s.shape;
  offerBlock<D, W>(q, lo, hi);
  int32_t c[D];
  for (int a = 0; a < D; ++a) c[a] = lo[a];
  for (int32_t r = 2; !passOver<W>(q, beyondRing(g, lo, hi, r, q.p)); ++r) {
    const int32_t x0 = std::max(lo[0] - r, 0);
    const int32_t x1 = std::min(hi[0] + r, g.cells[0] - 1);
    const int32_t z0 = D == 3 ? std::max(lo[D - 1] - r, 0) : 0;
    const int32_t z1 = D == 3 ? std::min(hi[D - 1] + r, g.cells[D - 1] - 1) : 0;
    for (int32_t z = z0; z <= z1; ++z) {
      for (int32_t y = std::max(lo[1] - r, 0); y <= std::min(hi[1] + r, g.cells[1] - 1); ++y) {
        c[1] = y;
        if constexpr (D == 3) c[2] = z;
        const bool onRing = y == lo[1] - r || y == hi[1] + r ||
                            (D == 3 && (z == lo[D - 1] - r || z == hi[D - 1] + r));
        if (onRing) {
          offerRow<D, W>(q, lo, hi, c, x0, x1);
        } else {
          if (lo[0] - r >= 0) offerRow<D, W>(q, lo, hi, c, lo[0] - r, lo[0] - r);
          if (hi[0] + r < g.cells[0]) offerRow<D, W>(q, lo, hi, c, hi[0] + r, hi[0] + r);
        }
      }
    }
  }
}

// Four boids whose cells lie further apart along their row than this take their own walks:
// the cells between them would be offered to all four.
inline constexpr int32_t kFourRowSpan = 8;

// The search of a boid in the grid, from its own cell.
template <int D, Simd W>
void searchGrid(BoidSearch<D>& q) {
  int32_t own[D];
  for (int a = 0; a < D; ++a) own[a] = gridCoord(q.s.shape, a, q.p[a]);
  walkGrid<D, W>(q, own, own);
}

// The four searches from the box of their cells, when those lie in one row close together.
template <int D, Simd W>
FLOCK_INLINE bool searchGridFourAt(FourSearch<D, W>& q) {
  const GridShape<D>& g = q.s.shape;
  int32_t lo[D], hi[D];
  for (int a = 0; a < D; ++a) lo[a] = hi[a] = gridCoord(g, a, lane(q.p[a], 0));
  for (uint32_t l = 1; l < kLanes; ++l) {
    for (int a = 0; a < D; ++a) {
      const int32_t c = gridCoord(g, a, lane(q.p[a], l));
      lo[a] = std::min(lo[a], c);
      hi[a] = std::max(hi[a], c);
    }
  }
  for (int a = 1; a < D; ++a) {
    if (lo[a] != hi[a]) return false;
  }
  if (hi[0] - lo[0] > kFourRowSpan) return false;
  walkGrid<D, W>(q, lo, hi);
  return true;
}

// The searches of the boids at places k … k + 3, all in the grid; false, with no candidate
// offered, when their cells do not lie close together in one row.
template <int D>
FLOCK_TARGET_AVX2 FLOCK_NOINLINE bool searchGridFourAvx2(FourSearch<D, Simd::avx2>& q) {
  return searchGridFourAt(q);
}

}  // namespace detail
}  // namespace flock
