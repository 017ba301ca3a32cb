// The nearest-neighbour search of large flocks: a uniform grid over the step's snapshot
// positions, searched in growing shells of cells around each boid.
//
// It fills exactly the slots the scan (findNeighbors) fills. The scan keeps, of the boids
// i != j whose squared distance d is below the sentinel (a NaN never is), the first n by
// (d, index); when only m < n such boids exist, slot m + t ends with the sentinel and the
// index slot t held before the call. The grid finds the same first n from fewer distances,
// each computed as the scan computes it, and writes the slots by that rule. It stops only
// when a lower bound that holds for the rounded distances of every unvisited cell shows
// that no boid there can enter.
//
// The grid's memory sits behind the boid array in the same block (gridBytes), so a step
// allocates nothing and a resize of the array resizes it too.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "neighborhood.hpp"
#include "records.hpp"

namespace flock {

// How a step finds neighbours: by flock size (what flockStep does), or always one method.
enum class NeighborMethod { bySize, scan, grid };

// Below this many boids the scan is the faster method; from 96 to 128 the two are close
// (bench/step_bench.cpp, docs/engine.md).
inline constexpr int32_t kGridMinBoids = 128;
// Cells aimed at per boid; a cell then holds about two boids.
inline constexpr double kGridCellsPerBoid = 0.5;
// Finite boids outside the box of the bulk of the flock that are searched by the scan instead
// of widening the grid: 16 and one in 64 (their scans then cost at most a 64th of a scan of
// every boid); with more, the grid spans every finite boid.
inline int32_t gridMaxOutliers(int32_t number) {
  return 16 + number / 64;
}
// Boids sampled to find the bulk of the flock.
inline constexpr int kGridSample = 64;

inline constexpr uint32_t kGridOutlier = UINT32_MAX - 1;  // finite, outside the grid's box
inline constexpr uint32_t kGridNonFinite = UINT32_MAX;    // never anyone's candidate

// ---- Memory -----------------------------------------------------------------------------

// A snapshot position in cell order, next to the others of its cell.
template <int D>
struct GridPoint {
  double p[D];
};

inline size_t gridCellCapacity(size_t count) {
  return 2 * static_cast<size_t>(std::ceil(static_cast<double>(count) * kGridCellsPerBoid)) + 16;
}

// Bytes the grid of `count` boids takes behind the boid array: the sorted positions, each
// boid's cell, the boids in cell order (then the outliers), and the start of each cell (one
// more than cells).
template <int D>
size_t gridBytes(size_t count) {
  return count * (sizeof(GridPoint<D>) + 2 * sizeof(uint32_t)) +
         (gridCellCapacity(count) + 1) * sizeof(uint32_t);
}

// The largest count whose array and grid fit size_t.
template <int D, class V>
size_t maxArrayCount() {
  constexpr size_t kPerBoid =
      sizeof(BoidRecord<D, V>) + sizeof(GridPoint<D>) + 4 * sizeof(uint32_t);
  return (SIZE_MAX - 128) / kPerBoid;
}

// The one block of a flock of `count` boids: the boids, then their grid.
template <int D, class V>
size_t arrayBytes(size_t count) {
  return count * sizeof(BoidRecord<D, V>) + gridBytes<D>(count);
}

template <int D>
struct GridMemory {
  GridPoint<D>* points;
  uint32_t* cellOf;
  int32_t* order;
  uint32_t* cellStart;
};

template <int D, class V>
GridMemory<D> gridMemory(FlockRecord<D, V>& f) {
  const size_t n = static_cast<size_t>(f.number);
  auto* points = reinterpret_cast<GridPoint<D>*>(f.boids + n);
  auto* cellOf = reinterpret_cast<uint32_t*>(points + n);
  auto* order = reinterpret_cast<int32_t*>(cellOf + n);
  auto* cellStart = reinterpret_cast<uint32_t*>(order + n);
  return {points, cellOf, order, cellStart};
}

// ---- The grid of one step ---------------------------------------------------------------

template <int D>
struct NeighborSearch {
  bool grid = false;  // false: the scan serves every boid this step
  GridMemory<D> mem{};
  int32_t cells[D] = {};  // per axis; cell id = (z * cells[1] + y) * cells[0] + x
  double lo[D] = {};      // the box of the grid; finite boids outside it are outliers
  double hi[D] = {};
  double h = 0.0;  // edge of a cell, the same on every axis
  double inv = 0.0;
  double margin[D] = {};      // covers the rounding of a cell's edges and of the gaps to them
  uint32_t inGrid = 0;        // boids in the cells, the first inGrid of mem.order
  uint32_t outlierCount = 0;  // the outliers, next in mem.order
};

// The cell along one axis of a coordinate inside the box. Monotone in x, which is all the
// bounds below rely on.
inline int32_t gridCoord(double x, double lo, double inv, int32_t cells) {
  const double t = (x - lo) * inv;
  if (!(t >= 0.0)) return 0;
  if (t >= static_cast<double>(cells - 1)) return cells - 1;
  return static_cast<int32_t>(t);
}

template <int D>
bool hasFinitePosition(const double (&p)[D]) {
  for (int a = 0; a < D; ++a) {
    if (!std::isfinite(p[a])) return false;
  }
  return true;
}

template <int D>
bool insideBox(const NeighborSearch<D>& s, const double (&p)[D]) {
  for (int a = 0; a < D; ++a) {
    if (!(s.lo[a] <= p[a] && p[a] <= s.hi[a])) return false;
  }
  return true;
}

// Cubic cells of about `target` in all over the box; an axis narrower than a cell gets one.
// False when the box is too wide or too narrow for the bounds to stay finite and exact.
template <int D>
bool shapeGrid(NeighborSearch<D>& s, double target, size_t capacity) {
  double extent[D];
  for (int a = 0; a < D; ++a) {
    extent[a] = s.hi[a] - s.lo[a];
    if (!(std::fabs(s.lo[a]) + std::fabs(s.hi[a]) < 1e300)) return false;
  }
  bool active[D];
  for (int a = 0; a < D; ++a) active[a] = extent[a] > 0.0;
  double h = 1.0;
  for (int round = 0; round < D; ++round) {
    double logVolume = 0.0;
    int k = 0;
    for (int a = 0; a < D; ++a) {
      if (active[a]) {
        logVolume += std::log(extent[a]);
        ++k;
      }
    }
    if (k == 0) break;
    h = std::exp((logVolume - std::log(target)) / k);
    bool narrowed = false;
    for (int a = 0; a < D; ++a) {
      if (active[a] && extent[a] < h) {
        active[a] = false;
        narrowed = true;
      }
    }
    if (!narrowed) break;
  }
  // Rounded up per axis the count can exceed the room for cells: widen the cells until it fits.
  for (;;) {
    if (!(h >= 1e-200 && h < 1e300)) return false;
    double total = 1.0;
    for (int a = 0; a < D; ++a) {
      // At least one cell: a narrow axis's quotient can round to zero.
      const double c = std::max(1.0, std::ceil(extent[a] / h));
      s.cells[a] = c <= static_cast<double>(capacity) ? static_cast<int32_t>(c) : 0;
      total *= c;
    }
    if (total <= static_cast<double>(capacity)) break;
    h *= 1.25;
  }
  s.h = h;
  s.inv = 1.0 / h;
  // A cell's edge lo + k h, the coordinate rounded onto a cell and the gap to an edge are each
  // a few roundings of values below |lo| + |hi| + h: a margin of some 900 units in the last
  // place covers them all.
  for (int a = 0; a < D; ++a) {
    s.margin[a] = 1e-13 * ((std::fabs(s.lo[a]) + std::fabs(s.hi[a])) + h);
  }
  return true;
}

// The box of the bulk of the flock: per axis, the sampled values without the lowest and the
// highest, widened by their spread on each side, within the box of all finite boids.
template <int D, class V>
void bulkBox(NeighborSearch<D>& s, const FlockRecord<D, V>& f, const double (&allLo)[D],
             const double (&allHi)[D]) {
  double values[D][kGridSample];
  int m = 0;
  for (int k = 0; k < kGridSample; ++k) {
    const int64_t i = static_cast<int64_t>(k) * f.number / kGridSample;
    if (k > 0 && i == static_cast<int64_t>(k - 1) * f.number / kGridSample) continue;
    const auto& p = f.boids[i].prevPos;
    if (!hasFinitePosition(p)) continue;
    for (int a = 0; a < D; ++a) values[a][m] = p[a];
    ++m;
  }
  for (int a = 0; a < D; ++a) {
    s.lo[a] = allLo[a];
    s.hi[a] = allHi[a];
    if (m < 8) continue;
    std::sort(values[a], values[a] + m);
    const double low = values[a][1];
    const double high = values[a][m - 2];
    const double spread = high - low;
    s.lo[a] = std::max(allLo[a], low - spread);
    s.hi[a] = std::min(allHi[a], high + spread);
  }
}

// Counts the finite boids outside the box; false when there are more than gridMaxOutliers.
template <int D, class V>
bool countOutliers(NeighborSearch<D>& s, const FlockRecord<D, V>& f) {
  const uint32_t most = static_cast<uint32_t>(gridMaxOutliers(f.number));
  s.outlierCount = 0;
  for (int32_t i = 0; i < f.number; ++i) {
    const auto& p = f.boids[i].prevPos;
    if (!hasFinitePosition(p) || insideBox(s, p)) continue;
    if (++s.outlierCount > most) return false;
  }
  return true;
}

template <int D>
uint32_t cellId(const NeighborSearch<D>& s, const int32_t (&c)[D]) {
  uint32_t id = static_cast<uint32_t>(c[D - 1]);
  for (int a = D - 2; a >= 0; --a) {
    id = id * static_cast<uint32_t>(s.cells[a]) + static_cast<uint32_t>(c[a]);
  }
  return id;
}

template <int D>
void cellCoords(const NeighborSearch<D>& s, const double (&p)[D], int32_t (&c)[D]) {
  for (int a = 0; a < D; ++a) c[a] = gridCoord(p[a], s.lo[a], s.inv, s.cells[a]);
}

// Builds the grid from the snapshot positions (prevPos), or leaves the step to the scan: when
// asked to, when no grid can be had, and (by size) below kGridMinBoids boids, for one cell,
// for coordinates too coarse for the cells, and when the boids crowd into so few cells that
// the scan would be cheaper.
template <int D, class V>
NeighborSearch<D> prepareNeighborSearch(FlockRecord<D, V>& f, NeighborMethod method) {
  NeighborSearch<D> s;
  const bool bySize = method == NeighborMethod::bySize;
  if (method == NeighborMethod::scan || flockEmpty(f) || f.neighbors < 1) return s;
  if (bySize && f.number < kGridMinBoids) return s;

  double allLo[D], allHi[D];
  for (int a = 0; a < D; ++a) {
    allLo[a] = INFINITY;
    allHi[a] = -INFINITY;
  }
  int32_t finite = 0;
  for (int32_t i = 0; i < f.number; ++i) {
    const auto& p = f.boids[i].prevPos;
    if (!hasFinitePosition(p)) continue;
    ++finite;
    for (int a = 0; a < D; ++a) {
      allLo[a] = std::min(allLo[a], p[a]);
      allHi[a] = std::max(allHi[a], p[a]);
    }
  }
  if (finite == 0) return s;

  const size_t capacity = gridCellCapacity(static_cast<size_t>(f.number));
  const double target = std::max(1.0, std::round(f.number * kGridCellsPerBoid));
  bulkBox(s, f, allLo, allHi);
  if (!countOutliers(s, f) || !shapeGrid(s, target, capacity)) {
    for (int a = 0; a < D; ++a) {
      s.lo[a] = allLo[a];
      s.hi[a] = allHi[a];
    }
    s.outlierCount = 0;
    if (!shapeGrid(s, target, capacity)) return s;
  }

  uint32_t cellCount = 1;
  for (int a = 0; a < D; ++a) cellCount *= static_cast<uint32_t>(s.cells[a]);
  if (bySize && cellCount == 1) return s;
  // Coordinates too coarse for the cells: the bounds would rule out next to nothing.
  for (int a = 0; a < D; ++a) {
    if (bySize && s.cells[a] > 1 && s.margin[a] > 0.25 * s.h) return s;
  }

  // Counting sort by cell, stable, so each cell lists its boids in index order.
  s.mem = gridMemory(f);
  const GridMemory<D>& mem = s.mem;
  std::fill(mem.cellStart, mem.cellStart + cellCount + 1, 0u);
  for (int32_t i = 0; i < f.number; ++i) {
    const auto& p = f.boids[i].prevPos;
    uint32_t id = kGridNonFinite;
    if (hasFinitePosition(p)) {
      id = kGridOutlier;
      if (insideBox(s, p)) {
        int32_t c[D];
        cellCoords(s, p, c);
        id = cellId(s, c);
        ++mem.cellStart[id + 1];
      }
    }
    mem.cellOf[i] = id;
  }
  uint64_t crowding = 0;  // boids met in their own cells, summed over the flock
  for (uint32_t c = 1; c <= cellCount; ++c) {
    crowding += static_cast<uint64_t>(mem.cellStart[c]) * mem.cellStart[c];
    mem.cellStart[c] += mem.cellStart[c - 1];
  }
  if (bySize && crowding > static_cast<uint64_t>(f.number) * f.number / 8) return s;
  s.inGrid = mem.cellStart[cellCount];
  uint32_t outlier = s.inGrid;
  for (int32_t i = 0; i < f.number; ++i) {
    const uint32_t id = mem.cellOf[i];
    if (id == kGridOutlier) mem.order[outlier++] = i;
    if (id >= kGridOutlier) continue;
    const uint32_t k = mem.cellStart[id]++;
    mem.order[k] = i;
    for (int a = 0; a < D; ++a) mem.points[k].p[a] = f.boids[i].prevPos[a];
  }
  for (uint32_t c = cellCount; c > 0; --c) mem.cellStart[c] = mem.cellStart[c - 1];
  mem.cellStart[0] = 0;
  s.grid = true;
  return s;
}

// ---- The search of one boid -------------------------------------------------------------

// The best candidates so far, in the scan's order: by distance, then by index.
struct NeighborBest {
  double d[kMaxNeighbors];
  int32_t i[kMaxNeighbors];
  int n = 0;
  int count = 0;
  // The largest distance that may still enter (at the last slot's, only a lower index).
  double limit = kBelowSentinel;

  static constexpr double kBelowSentinel = 4294967294.9999995;  // the double before it

  explicit NeighborBest(int slots) : n(slots) {}

  // True when no boid at a rounded distance of at least lb can still enter.
  bool beyond(double lb) const { return count == n ? lb > limit : lb >= kNeighborSentinel; }
  bool ahead(double dist, int32_t index, int k) const {
    return dist < d[k] || (dist == d[k] && index < i[k]);
  }
  // Call only with dist <= limit (so never a NaN).
  void offer(double dist, int32_t index) {
    int k = count;
    if (count < n) {
      ++count;
    } else if (ahead(dist, index, n - 1)) {
      k = n - 1;
    } else {
      return;
    }
    while (k > 0 && ahead(dist, index, k - 1)) {
      d[k] = d[k - 1];
      i[k] = i[k - 1];
      --k;
    }
    d[k] = dist;
    i[k] = index;
    if (count == n) limit = d[n - 1];
  }
  void consider(double dist, int32_t index) {
    if (dist <= limit) offer(dist, index);
  }
};
// The double before the sentinel: one unit in the last place (2^-21 between 2^31 and 2^32)
// below it. Written as a difference, which every compiler evaluates as a constant.
static_assert(NeighborBest::kBelowSentinel < kNeighborSentinel &&
              kNeighborSentinel - NeighborBest::kBelowSentinel == 0x1p-21);

// The slots the scan leaves: the m found first, then the sentinel with the indices the
// used slots held before, each moved up by m.
template <int D, class V>
void writeSlots(BoidRecord<D, V>& b, const NeighborBest& best) {
  const int m = best.count;
  for (int k = best.n - 1; k >= m; --k) {
    b.nbrIndex[k] = b.nbrIndex[k - m];
    b.nbrDistSq[k] = kNeighborSentinel;
  }
  for (int k = 0; k < m; ++k) {
    b.nbrIndex[k] = static_cast<typename V::Index>(best.i[k]);
    b.nbrDistSq[k] = best.d[k];
  }
}

// A lower bound of the distance from p, along one axis, to any boid in cell k of that axis
// (zero for p's own cell c).
template <int D>
double axisGap(const NeighborSearch<D>& s, int a, double p, int32_t c, int32_t k) {
  if (k == c) return 0.0;
  const double gap = k < c ? p - (s.lo[a] + static_cast<double>(k + 1) * s.h)
                           : (s.lo[a] + static_cast<double>(k) * s.h) - p;
  const double safe = gap - s.margin[a];
  return safe > 0.0 ? safe : 0.0;
}

// A distance below every rounded squaredDistance from p to a boid whose gap on each axis is
// at least g: the same sum of the same squares, and rounding is monotone.
template <int D>
double gapSq(const double (&g)[D]) {
  static constexpr double kZero[D] = {};
  return squaredDistance(g, kZero);
}

// Offers every boid of cells x0 … x1 of one row (contiguous in cell order).
template <int D>
void offerRow(const NeighborSearch<D>& s, NeighborBest& best, const double (&p)[D], int32_t j,
              uint32_t firstId, int32_t cellsInRow) {
  const uint32_t begin = s.mem.cellStart[firstId];
  const uint32_t end = s.mem.cellStart[firstId + static_cast<uint32_t>(cellsInRow)];
  for (uint32_t k = begin; k < end; ++k) {
    const int32_t i = s.mem.order[k];
    const double dist = squaredDistance(p, s.mem.points[k].p);
    if (dist <= best.limit && i != j) best.offer(dist, i);
  }
}

// Every cell at Chebyshev distance r from c, row by row, skipping rows that cannot hold an
// entrant.
template <int D>
void offerShell(const NeighborSearch<D>& s, NeighborBest& best, const double (&p)[D], int32_t j,
                const int32_t (&c)[D], int32_t r) {
  const int32_t x0 = std::max(0, c[0] - r);
  const int32_t x1 = std::min(s.cells[0] - 1, c[0] + r);
  const int32_t zLo = D == 3 ? std::max(0, c[D - 1] - r) : 0;
  const int32_t zHi = D == 3 ? std::min(s.cells[D - 1] - 1, c[D - 1] + r) : 0;
  for (int32_t z = zLo; z <= zHi; ++z) {
    for (int32_t y = std::max(0, c[1] - r); y <= std::min(s.cells[1] - 1, c[1] + r); ++y) {
      double g[D];
      int32_t at[D];
      at[1] = y;
      g[1] = axisGap(s, 1, p[1], c[1], y);
      bool ring = std::abs(y - c[1]) == r;
      if constexpr (D == 3) {
        at[2] = z;
        g[2] = axisGap(s, 2, p[2], c[2], z);
        ring = ring || std::abs(z - c[2]) == r;
      }
      if (ring) {
        g[0] = 0.0;
        if (best.beyond(gapSq(g))) continue;
        at[0] = x0;
        offerRow(s, best, p, j, cellId(s, at), x1 - x0 + 1);
        continue;
      }
      for (const int32_t x : {c[0] - r, c[0] + r}) {
        if (x < 0 || x >= s.cells[0]) continue;
        g[0] = axisGap(s, 0, p[0], c[0], x);
        if (best.beyond(gapSq(g))) continue;
        at[0] = x;
        offerRow(s, best, p, j, cellId(s, at), 1);
      }
    }
  }
}

// Shells 0 and 1 at once: the 3 x 3 (x 3) block of cells around c, a row of up to three cells
// at a time. Boid j's own row comes first, so that the bounds of the others rule more out.
template <int D>
void offerBlock(const NeighborSearch<D>& s, NeighborBest& best, const double (&p)[D], int32_t j,
                const int32_t (&c)[D]) {
  const int32_t x0 = std::max(0, c[0] - 1);
  const int32_t rowCells = std::min(s.cells[0] - 1, c[0] + 1) - x0 + 1;
  int32_t at[D];
  for (int a = 0; a < D; ++a) at[a] = c[a];
  at[0] = x0;
  offerRow(s, best, p, j, cellId(s, at), rowCells);
  // The gaps to the rows below and above on each axis but x.
  double below[D] = {}, above[D] = {};
  for (int a = 1; a < D; ++a) {
    below[a] = axisGap(s, a, p[a], c[a], c[a] - 1);
    above[a] = axisGap(s, a, p[a], c[a], c[a] + 1);
  }
  const int32_t zLo = D == 3 ? std::max(0, c[D - 1] - 1) : 0;
  const int32_t zHi = D == 3 ? std::min(s.cells[D - 1] - 1, c[D - 1] + 1) : 0;
  double g[D] = {};
  for (int32_t z = zLo; z <= zHi; ++z) {
    if constexpr (D == 3) {
      at[2] = z;
      g[2] = z < c[2] ? below[2] : z > c[2] ? above[2] : 0.0;
    }
    for (int32_t y = std::max(0, c[1] - 1); y <= std::min(s.cells[1] - 1, c[1] + 1); ++y) {
      if (y == c[1] && (D == 2 || z == c[D - 1])) continue;
      at[1] = y;
      g[1] = y < c[1] ? below[1] : y > c[1] ? above[1] : 0.0;
      if (best.beyond(gapSq(g))) continue;
      offerRow(s, best, p, j, cellId(s, at), rowCells);
    }
  }
}

// A lower bound of the gap from p to any cell beyond shell r; negative when every cell of
// the grid lies within it.
template <int D>
double gapBeyondShell(const NeighborSearch<D>& s, const double (&p)[D], const int32_t (&c)[D],
                      int32_t r) {
  double g = INFINITY;
  bool more = false;
  for (int a = 0; a < D; ++a) {
    if (c[a] - r > 0) {
      more = true;
      g = std::min(g, axisGap(s, a, p[a], c[a], c[a] - r - 1));
    }
    if (c[a] + r < s.cells[a] - 1) {
      more = true;
      g = std::min(g, axisGap(s, a, p[a], c[a], c[a] + r + 1));
    }
  }
  return more ? g : -1.0;
}

// A lower bound of the gap from p to any outlier. An outlier lies beyond a bound of the box on
// some axis, so its rounded difference from p is at least p's rounded difference from that
// bound: rounding is monotone, and the box's bounds are exact.
template <int D>
double gapToOutliers(const NeighborSearch<D>& s, const double (&p)[D]) {
  double g = INFINITY;
  for (int a = 0; a < D; ++a) g = std::min(g, std::min(p[a] - s.lo[a], s.hi[a] - p[a]));
  return g > 0.0 ? g : 0.0;
}

// Boid j's slots when the step has a grid. A boid that cannot be anyone's candidate (a
// coordinate not finite) has none either; an outlier gets the scan. The shells never visit a
// cell twice, so a search costs at most about one look at every cell and every boid.
template <int D, class V>
void gridNeighbors(FlockRecord<D, V>& f, const NeighborSearch<D>& s, int32_t j) {
  BoidRecord<D, V>& bj = f.boids[j];
  NeighborBest best(f.neighbors < kMaxNeighbors ? f.neighbors : kMaxNeighbors);
  const uint32_t id = s.mem.cellOf[j];
  if (id == kGridNonFinite) return writeSlots(bj, best);
  if (id == kGridOutlier) return findNeighbors(f, j);
  const double(&p)[D] = bj.prevPos;
  int32_t c[D];
  cellCoords(s, p, c);
  for (int32_t r = 1;; ++r) {
    if (r == 1) {
      offerBlock(s, best, p, j, c);
    } else {
      offerShell(s, best, p, j, c, r);
    }
    const double g = gapBeyondShell(s, p, c, r);
    if (g < 0.0 || best.beyond(g * g)) break;
  }
  if (s.outlierCount > 0) {
    const double g = gapToOutliers(s, p);
    if (!best.beyond(g * g)) {
      for (uint32_t k = s.inGrid; k < s.inGrid + s.outlierCount; ++k) {
        const int32_t i = s.mem.order[k];
        best.consider(squaredDistance(p, f.boids[i].prevPos), i);
      }
    }
  }
  writeSlots(bj, best);
}

// The step's search for boid j: the grid when the step built one, else the scan.
template <int D, class V>
void findNeighbors(FlockRecord<D, V>& f, const NeighborSearch<D>& s, int32_t j) {
  if (s.grid) {
    gridNeighbors(f, s, j);
  } else {
    findNeighbors(f, j);
  }
}

template <int D, class V>
Neighborhood<D> neighborhood(FlockRecord<D, V>& f, const NeighborSearch<D>& s, int32_t j) {
  findNeighbors(f, s, j);
  return localRules(f, j);
}

// Asks for every cache line of *p ahead of its use; a hint only.
template <class T>
void prefetchForWrite(const T* p) {
#if defined(__GNUC__)
  const char* bytes = reinterpret_cast<const char*>(p);
  for (size_t at = 0; at < sizeof(T); at += 64) __builtin_prefetch(bytes + at, 1);
  __builtin_prefetch(bytes + sizeof(T) - 1, 1);
#else
  (void)p;
#endif
}

// Calls visit(j) once for every boid: cell by cell when the step has a grid, so that what one
// boid's step reads is still in cache for the next (its record, out of memory order, is
// fetched a few boids ahead), else in index order.
template <int D, class V, class Visit>
void forEachBoid(const NeighborSearch<D>& s, const FlockRecord<D, V>& f, Visit&& visit) {
  if (!s.grid) {
    for (int32_t j = 0; j < f.number; ++j) visit(j);
    return;
  }
  constexpr uint32_t kAhead = 8;
  for (uint32_t k = 0; k < s.inGrid; ++k) {
    if (k + kAhead < s.inGrid) prefetchForWrite(f.boids + s.mem.order[k + kAhead]);
    visit(s.mem.order[k]);
  }
  if (s.inGrid == static_cast<uint32_t>(f.number)) return;
  for (int32_t j = 0; j < f.number; ++j) {
    if (s.mem.cellOf[j] >= kGridOutlier) visit(j);
  }
}

}  // namespace flock
