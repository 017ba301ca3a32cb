// The nearest-neighbour search of large flocks: a grid over the step's snapshot positions
// whose cells are cut at quantiles of the positions on each axis, so that they follow the
// flock's density, searched in growing shells of cells around each boid.
//
// It fills exactly the slots the scan (findNeighbors) fills. The scan keeps, of the boids
// i != j whose squared distance d is below the sentinel (a NaN never is), the first n by
// (d, index); when only m < n such boids exist, slot m + t ends with the sentinel and the
// index slot t held before the call. The grid finds the same first n from fewer distances,
// each computed as the scan computes it, and writes the slots by that rule. It stops only
// when a lower bound that holds for the rounded distances of every unvisited cell shows that
// no boid there can enter.
//
// The grid also lays the snapshot out in its own order (cell by cell), where the step reads
// it. Its memory sits behind the boid array in the same block (arrayBytes), so a step
// allocates nothing and a resize of the array resizes it too.
#pragma once

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "lanes.hpp"
#include "neighborhood.hpp"
#include "records.hpp"

namespace flock {

// How a step finds neighbours: by flock size and density (what flockStep does), or always one
// method.
enum class NeighborMethod { bySize, scan, grid };

// Below this many boids the scan is the faster method (bench/step_bench.cpp, docs/engine.md).
inline constexpr int32_t kGridMinBoids = 128;

namespace detail {

// Cells aimed at per boid; a cell then holds about two boids.
inline constexpr double kGridCellsPerBoid = 0.5;
// Boids sampled to place the cell edges: an eighth of the flock, within these bounds.
inline constexpr size_t kSampleMin = 64;
inline constexpr size_t kSampleMax = 4096;
inline constexpr uint32_t kGridNonFinite = UINT32_MAX;  // never anyone's candidate

// The scan is chosen when it costs less than the grid, both in units of one distance of the
// scan: the grid's distance at kGridCandidateCost, plus kGridBoidCost for each boid's search,
// rules and share of the grid's build (bench/step_bench.cpp).
inline constexpr double kGridCandidateCost = 0.5;
inline constexpr double kGridBoidCost = 150.0;

// ---- Memory -----------------------------------------------------------------------------

// One boid's snapshot, in the grid's order.
template <int D>
struct SnapPoint {
  double pos[D];
  double dir[D];
};

inline size_t gridCellCapacity(size_t count) {
  return 2 * static_cast<size_t>(std::ceil(static_cast<double>(count) * kGridCellsPerBoid)) + 16;
}
inline size_t gridSampleCapacity(size_t count) {
  return std::min(count, kSampleMax);
}
// Bins of the table that finds a coordinate's cell, per edge of an axis.
inline constexpr size_t kBinsPerEdge = 4;
inline size_t gridBinCapacity(size_t count) {
  return kBinsPerEdge * gridSampleCapacity(count) + 2;
}

// Bytes behind the boid array: the positions one array per axis (padded for the lanes), the
// snapshot, each axis's sorted sample and cell edges, then each boid's place in the grid's
// order, the boid at each place, each boid's cell, the start of each cell (one more than
// cells), the counts of the block around each cell and each axis's table of bins.
template <int D>
size_t gridBytes(size_t count) {
  const size_t sample = gridSampleCapacity(count);
  const size_t cells = gridCellCapacity(count);
  return (static_cast<size_t>(D) * (count + kLanes - 1) + 2 * static_cast<size_t>(D) * sample) *
             sizeof(double) +
         count * sizeof(SnapPoint<D>) +
         (3 * count + 2 * cells + 1 + D * gridBinCapacity(count)) * sizeof(uint32_t);
}

template <int D>
struct GridMemory {
  double* column[D];
  SnapPoint<D>* snap;
  double* sample;  // D runs of gridSampleCapacity
  double* edges;   // D runs of gridSampleCapacity
  int32_t* order;
  uint32_t* rankOf;
  uint32_t* cellOf;
  uint32_t* cellStart;
  uint32_t* blockSum;
  uint32_t* bins;  // D runs of gridBinCapacity
};

template <int D, class V>
GridMemory<D> gridMemory(FlockRecord<D, V>& f) {
  const size_t n = static_cast<size_t>(f.number);
  const size_t sample = gridSampleCapacity(n);
  GridMemory<D> m;
  auto* at = reinterpret_cast<double*>(f.boids + n);
  for (int a = 0; a < D; ++a) {
    m.column[a] = at;
    at += n + kLanes - 1;
  }
  m.sample = at;
  m.edges = at + D * sample;
  m.snap = reinterpret_cast<SnapPoint<D>*>(m.edges + D * sample);
  m.order = reinterpret_cast<int32_t*>(m.snap + n);
  m.rankOf = reinterpret_cast<uint32_t*>(m.order + n);
  m.cellOf = m.rankOf + n;
  m.cellStart = m.cellOf + n;
  m.blockSum = m.cellStart + gridCellCapacity(n) + 1;
  m.bins = m.blockSum + gridCellCapacity(n);
  return m;
}

}  // namespace detail

// The largest count whose array and grid fit size_t.
template <int D, class V>
size_t maxArrayCount() {
  constexpr size_t kPerBoid = sizeof(BoidRecord<D, V>) + 3 * D * sizeof(double) +
                              6 * sizeof(uint32_t);
  constexpr size_t kFixed = (2 * D * detail::kSampleMax + D * detail::kLanes) * sizeof(double) +
                            (D * (detail::kBinsPerEdge * detail::kSampleMax + 2) + 64) *
                                sizeof(uint32_t);
  return (SIZE_MAX - kFixed) / kPerBoid;
}

// The one block of a flock of `count` boids: the boids, then their grid.
template <int D, class V>
size_t arrayBytes(size_t count) {
  return count * sizeof(BoidRecord<D, V>) + detail::gridBytes<D>(count);
}

// ---- The grid of one step ---------------------------------------------------------------

template <int D>
struct NeighborSearch {
  bool grid = false;  // false: the scan serves every boid this step
  Simd simd = Simd::scalar;
  detail::GridMemory<D> mem{};
  int32_t cells[D] = {};        // per axis; cell id = (z * cells[1] + y) * cells[0] + x
  const double* edges[D] = {};  // per axis, cells[a] - 1 ascending values; cell k of an axis
                                // holds edges[k - 1] <= x < edges[k]
  uint32_t inGrid = 0;          // the finite boids, the first inGrid places of the order
  uint32_t cellCount = 0;
  // Per axis, a guess of the cell from uniform bins over the edges: the cell of a coordinate
  // x is near bins[a][(x - edges[a][0]) * binScale[a]] (binCount[a] bins; none: no guess).
  const uint32_t* bins[D] = {};
  double binScale[D] = {};
  int32_t binCount[D] = {};
};

namespace detail {

template <int D>
bool hasFinitePosition(const double (&p)[D]) {
  for (int a = 0; a < D; ++a) {
    if (!std::isfinite(p[a])) return false;
  }
  return true;
}

// The cell along one axis: the number of edges at or below x.
inline int32_t cellOn(const double* edges, int32_t count, double x) {
  int32_t lo = 0;
  while (count > 0) {
    const int32_t half = count / 2;
    const bool above = edges[lo + half] <= x;
    lo = above ? lo + half + 1 : lo;
    count = above ? count - half - 1 : half;
  }
  return lo;
}

// The cell of x along axis a: from the bins' guess, moved to the exact cell by the edges.
template <int D>
int32_t axisCell(const NeighborSearch<D>& s, int a, double x) {
  const int32_t count = s.cells[a] - 1;
  const double* edges = s.edges[a];
  if (s.binCount[a] == 0) return cellOn(edges, count, x);
  const double t = (x - edges[0]) * s.binScale[a];
  int32_t c;
  if (!(t >= 0.0)) {
    c = 0;
  } else if (t >= static_cast<double>(s.binCount[a])) {
    c = count;
  } else {
    c = static_cast<int32_t>(s.bins[a][static_cast<int32_t>(t)]);
  }
  while (c < count && edges[c] <= x) ++c;
  while (c > 0 && edges[c - 1] > x) --c;
  return c;
}

// Fills axis a's bins: each the cell of the start of its span.
template <int D>
void fillBins(NeighborSearch<D>& s, int a, uint32_t* bins) {
  const int32_t count = s.cells[a] - 1;
  s.binCount[a] = 0;
  if (count < 2) return;
  const double lo = s.edges[a][0];
  const double width = s.edges[a][count - 1] - lo;
  const int32_t n = static_cast<int32_t>(kBinsPerEdge) * count;
  const double scale = static_cast<double>(n) / width;
  if (!(width > 0.0 && scale > 0.0 && scale < 1e300 && width < 1e300)) return;
  for (int32_t b = 0; b < n; ++b) {
    bins[b] = static_cast<uint32_t>(cellOn(s.edges[a], count, lo + static_cast<double>(b) / scale));
  }
  s.bins[a] = bins;
  s.binScale[a] = scale;
  s.binCount[a] = n;
}

template <int D>
uint32_t cellIdOf(const NeighborSearch<D>& s, const int32_t (&c)[D]) {
  uint32_t id = static_cast<uint32_t>(c[D - 1]);
  for (int a = D - 2; a >= 0; --a) {
    id = id * static_cast<uint32_t>(s.cells[a]) + static_cast<uint32_t>(c[a]);
  }
  return id;
}

template <int D>
void cellCoordsOf(const NeighborSearch<D>& s, uint32_t id, int32_t (&c)[D]) {
  for (int a = 0; a < D; ++a) {
    const auto n = static_cast<uint32_t>(s.cells[a]);
    c[a] = static_cast<int32_t>(id % n);
    id /= n;
  }
}

// How many cells each axis gets: about kGridCellsPerBoid per boid in all, shared among the
// axes in proportion to the spread of the central three quarters of the sample (the whole
// sample where that is a point), an axis with no spread getting one.
template <int D>
void shareCells(int32_t (&cells)[D], const double* const (&sorted)[D], size_t m, size_t number) {
  const double target = std::max(1.0, std::round(static_cast<double>(number) * kGridCellsPerBoid));
  double logSpread[D];
  bool active[D];
  for (int a = 0; a < D; ++a) {
    cells[a] = 1;
    active[a] = false;
    if (m < 2) continue;
    double spread = sorted[a][m - 1 - m / 8] - sorted[a][m / 8];
    if (!(spread > 0.0)) spread = sorted[a][m - 1] - sorted[a][0];
    if (!(spread > 0.0)) continue;
    active[a] = true;
    logSpread[a] = std::log(std::min(spread, 1e300));
  }
  double logTarget = std::log(target);
  for (int round = 0; round < D; ++round) {
    double sum = 0.0;
    int k = 0;
    for (int a = 0; a < D; ++a) {
      if (active[a]) {
        sum += logSpread[a];
        ++k;
      }
    }
    if (k == 0) return;
    const double logH = (sum - logTarget) / k;  // the edge of a cubic cell
    bool narrowed = false;
    for (int a = 0; a < D; ++a) {
      if (active[a] && logSpread[a] - logH < std::log(1.5)) {
        active[a] = false;  // narrower than a cell and a half: one cell
        narrowed = true;
      }
    }
    if (narrowed) continue;
    for (int a = 0; a < D; ++a) {
      if (!active[a]) continue;
      const double c = std::floor(std::exp(logSpread[a] - logH));
      cells[a] = static_cast<int32_t>(std::clamp(c, 1.0, static_cast<double>(m)));
    }
    return;
  }
}

// Places the cell edges from a sample of the positions at member `at` of the boids: per axis,
// values of the sorted sample at equal steps of rank, each above the one before.
template <int D, class V>
void cutCells(NeighborSearch<D>& s, FlockRecord<D, V>& f, double (BoidRecord<D, V>::*at)[D]) {
  const size_t n = static_cast<size_t>(f.number);
  const size_t want = std::min(gridSampleCapacity(n), std::max(kSampleMin, n / 8));
  double* sorted[D];
  const double* constSorted[D];
  for (int a = 0; a < D; ++a) constSorted[a] = sorted[a] = s.mem.sample + a * gridSampleCapacity(n);
  size_t m = 0;
  for (size_t k = 0; k < want; ++k) {
    const double(&p)[D] = f.boids[k * n / want].*at;
    if (!hasFinitePosition(p)) continue;
    for (int a = 0; a < D; ++a) sorted[a][m] = p[a];
    ++m;
  }
  for (int a = 0; a < D; ++a) std::sort(sorted[a], sorted[a] + m);
  shareCells(s.cells, constSorted, m, n);
  s.cellCount = 1;
  for (int a = 0; a < D; ++a) {
    double* edges = s.mem.edges + a * gridSampleCapacity(n);
    int32_t count = 0;
    for (int32_t k = 1; k < s.cells[a]; ++k) {
      const double e = sorted[a][static_cast<size_t>(k) * m / static_cast<size_t>(s.cells[a])];
      if (count == 0 || e > edges[count - 1]) edges[count++] = e;
    }
    s.cells[a] = count + 1;
    s.edges[a] = edges;
    s.cellCount *= static_cast<uint32_t>(s.cells[a]);
    fillBins(s, a, s.mem.bins + a * gridBinCapacity(n));
  }
}

// Counts boid i into its cell.
template <int D>
void countCell(NeighborSearch<D>& s, int32_t i, const double (&p)[D]) {
  uint32_t id = kGridNonFinite;
  if (hasFinitePosition(p)) {
    int32_t c[D];
    for (int a = 0; a < D; ++a) c[a] = axisCell(s, a, p[a]);
    id = cellIdOf(s, c);
    ++s.mem.cellStart[id + 1];
  }
  s.mem.cellOf[i] = id;
}

// The distances the grid will compute, estimated as the boids in the block of cells around
// each boid's own, summed over the boids: each cell's count times its block's total.
template <int D>
uint64_t blockCandidates(const NeighborSearch<D>& s) {
  const GridMemory<D>& mem = s.mem;
  uint32_t* w = mem.blockSum;
  for (uint32_t c = 0; c < s.cellCount; ++c) w[c] = mem.cellStart[c + 1];
  // A running sum of three along each axis in turn, in place.
  uint32_t stride = 1;
  for (int a = 0; a < D; ++a) {
    const auto len = static_cast<uint32_t>(s.cells[a]);
    if (len > 1) {
      for (uint32_t base = 0; base < s.cellCount; ++base) {
        if ((base / stride) % len != 0) continue;  // the first cell of a line along axis a
        uint32_t prev = 0;
        for (uint32_t k = 0; k < len; ++k) {
          const uint32_t at = base + k * stride;
          const uint32_t own = w[at];
          const uint32_t next = k + 1 < len ? w[at + stride] : 0;
          w[at] = prev + own + next;
          prev = own;
        }
      }
    }
    stride *= len;
  }
  uint64_t total = 0;
  for (uint32_t c = 0; c < s.cellCount; ++c) {
    total += static_cast<uint64_t>(mem.cellStart[c + 1]) * w[c];
  }
  return total;
}

// Whether the scan costs less than the grid would for this flock.
inline bool scanIsCheaper(uint64_t candidates, int32_t number) {
  const double n = static_cast<double>(number);
  return kGridCandidateCost * static_cast<double>(candidates) + kGridBoidCost * n > n * n;
}

// The grid from the counts: the boids in cell order (index order inside a cell, then the
// boids that are not finite), their snapshot in that order.
template <int D, class V>
void layOut(NeighborSearch<D>& s, FlockRecord<D, V>& f) {
  const GridMemory<D>& mem = s.mem;
  const uint32_t cellCount = s.cellCount;
  for (uint32_t c = 1; c <= cellCount; ++c) mem.cellStart[c] += mem.cellStart[c - 1];
  s.inGrid = mem.cellStart[cellCount];
  uint32_t nonFinite = s.inGrid;
  for (int32_t i = 0; i < f.number; ++i) {
    const uint32_t id = mem.cellOf[i];
    const uint32_t k = id == kGridNonFinite ? nonFinite++ : mem.cellStart[id]++;
    const BoidRecord<D, V>& b = f.boids[i];
    mem.order[k] = i;
    mem.rankOf[i] = k;
    for (int a = 0; a < D; ++a) {
      mem.column[a][k] = b.prevPos[a];
      mem.snap[k].pos[a] = b.prevPos[a];
      mem.snap[k].dir[a] = b.prevDir[a];
    }
  }
  for (int a = 0; a < D; ++a) {
    for (uint32_t l = 0; l + 1 < kLanes; ++l) mem.column[a][f.number + l] = 0.0;
  }
  for (uint32_t c = cellCount; c > 0; --c) mem.cellStart[c] = mem.cellStart[c - 1];
  mem.cellStart[0] = 0;
  s.grid = true;
}

// The first half of a step's search, before the boids are counted into cells: whether a grid
// may serve the step and, if so, its cells, cut from the positions at member `at`.
template <int D, class V>
NeighborSearch<D> beginSearch(FlockRecord<D, V>& f, NeighborMethod method, Simd simd,
                              double (BoidRecord<D, V>::*at)[D]) {
  NeighborSearch<D> s;
  s.simd = resolveSimd(simd);
  if (method == NeighborMethod::scan || flockEmpty(f) || f.neighbors < 1) return s;
  if (method == NeighborMethod::bySize && f.number < kGridMinBoids) return s;
  s.mem = gridMemory(f);
  cutCells(s, f, at);
  std::fill(s.mem.cellStart, s.mem.cellStart + s.cellCount + 1, 0u);
  return s;
}

// The second half, once every boid is counted: the grid, or the scan when it is cheaper.
template <int D, class V>
void finishSearch(NeighborSearch<D>& s, FlockRecord<D, V>& f, NeighborMethod method) {
  if (s.cellCount == 0) return;
  if (method == NeighborMethod::bySize && scanIsCheaper(blockCandidates(s), f.number)) return;
  layOut(s, f);
}

}  // namespace detail

// Builds the grid from the snapshot positions (prevPos), or leaves the step to the scan: when
// asked to, below kGridMinBoids boids, and when the boids crowd so that the scan would be
// cheaper (by size).
template <int D, class V>
NeighborSearch<D> prepareNeighborSearch(FlockRecord<D, V>& f, NeighborMethod method,
                                        Simd simd = Simd::best) {
  NeighborSearch<D> s = detail::beginSearch(f, method, simd, &BoidRecord<D, V>::prevPos);
  if (s.cellCount == 0) return s;
  for (int32_t i = 0; i < f.number; ++i) detail::countCell(s, i, f.boids[i].prevPos);
  detail::finishSearch(s, f, method);
  return s;
}

namespace detail {

// ---- The search of one boid -------------------------------------------------------------

// The best candidates so far, in the scan's order: by distance, then by index.
struct NeighborBest {
  double d[kMaxNeighbors];
  int32_t i[kMaxNeighbors];
  uint32_t rank[kMaxNeighbors];  // the candidate's place in the grid's order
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
  void offer(double dist, int32_t index, uint32_t at) {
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
      rank[k] = rank[k - 1];
      --k;
    }
    d[k] = dist;
    i[k] = index;
    rank[k] = at;
    if (count == n) limit = d[n - 1];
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
// (zero for p's own cell c). Cell k > c holds only values at or above its lower edge, cell
// k < c only values below its upper edge; the edges are exact, and a rounded difference is
// monotone, so the difference to the edge bounds every rounded difference to those boids.
template <int D>
double axisGap(const NeighborSearch<D>& s, int a, double p, int32_t c, int32_t k) {
  if (k == c) return 0.0;
  const double gap = k > c ? s.edges[a][k - 1] - p : p - s.edges[a][k];
  return gap > 0.0 ? gap : 0.0;
}

// A distance below every rounded squaredDistance from p to a boid whose gap on each axis is
// at least g: the same sum of the same squares, and rounding is monotone.
template <int D>
double gapSq(const double (&g)[D]) {
  static constexpr double kZero[D] = {};
  return squaredDistance(g, kZero);
}

// What the search of one boid needs: the grid, the boid's place and position, its best.
template <int D>
struct BoidSearch {
  const NeighborSearch<D>& s;
  Columns<D> columns;
  const double (&p)[D];
  uint32_t self;  // the boid's own place, never its own candidate
  NeighborBest best;
};

// Offers the boids at places begin … end - 1, four at a time.
template <int D, Simd W>
void offerRange(BoidSearch<D>& q, uint32_t begin, uint32_t end) {
  for (uint32_t k = begin; k < end; k += kLanes) {
    double d[kLanes];
    uint32_t mask;
#if defined(FLOCK_HAVE_SSE2)
    if constexpr (W == Simd::sse2) {
      mask = distances4Sse2(q.columns, k, q.p, q.best.limit, d);
    } else
#endif
    {
      mask = distances4Scalar(q.columns, k, q.p, q.best.limit, d);
    }
    if (end - k < kLanes) mask &= (1u << (end - k)) - 1;
    if (q.self - k < kLanes) mask &= ~(1u << (q.self - k));
    while (mask != 0) {
      const auto l = static_cast<uint32_t>(std::countr_zero(mask));
      mask &= mask - 1;
      if (d[l] <= q.best.limit) q.best.offer(d[l], q.s.mem.order[k + l], k + l);
    }
  }
}

// Offers every boid of the cellsInRow cells from firstId on (contiguous in cell order).
template <int D, Simd W>
void offerRow(BoidSearch<D>& q, uint32_t firstId, int32_t cellsInRow) {
  offerRange<D, W>(q, q.s.mem.cellStart[firstId],
                   q.s.mem.cellStart[firstId + static_cast<uint32_t>(cellsInRow)]);
}

// Every cell at Chebyshev distance r from c, row by row, skipping rows that cannot hold an
// entrant.
template <int D, Simd W>
void offerShell(BoidSearch<D>& q, const int32_t (&c)[D], int32_t r) {
  const NeighborSearch<D>& s = q.s;
  const int32_t x0 = std::max(0, c[0] - r);
  const int32_t x1 = std::min(s.cells[0] - 1, c[0] + r);
  const int32_t zLo = D == 3 ? std::max(0, c[D - 1] - r) : 0;
  const int32_t zHi = D == 3 ? std::min(s.cells[D - 1] - 1, c[D - 1] + r) : 0;
  for (int32_t z = zLo; z <= zHi; ++z) {
    for (int32_t y = std::max(0, c[1] - r); y <= std::min(s.cells[1] - 1, c[1] + r); ++y) {
      double g[D];
      int32_t at[D];
      at[1] = y;
      g[1] = axisGap(s, 1, q.p[1], c[1], y);
      bool ring = std::abs(y - c[1]) == r;
      if constexpr (D == 3) {
        at[2] = z;
        g[2] = axisGap(s, 2, q.p[2], c[2], z);
        ring = ring || std::abs(z - c[2]) == r;
      }
      if (ring) {
        g[0] = 0.0;
        if (q.best.beyond(gapSq(g))) continue;
        at[0] = x0;
        offerRow<D, W>(q, cellIdOf(s, at), x1 - x0 + 1);
        continue;
      }
      for (const int32_t x : {c[0] - r, c[0] + r}) {
        if (x < 0 || x >= s.cells[0]) continue;
        g[0] = axisGap(s, 0, q.p[0], c[0], x);
        if (q.best.beyond(gapSq(g))) continue;
        at[0] = x;
        offerRow<D, W>(q, cellIdOf(s, at), 1);
      }
    }
  }
}

// Shells 0 and 1 at once: the 3 x 3 (x 3) block of cells around c, a row of up to three cells
// at a time. The boid's own row comes first, so that the bounds of the others rule more out.
template <int D, Simd W>
void offerBlock(BoidSearch<D>& q, const int32_t (&c)[D]) {
  const NeighborSearch<D>& s = q.s;
  const int32_t x0 = std::max(0, c[0] - 1);
  const int32_t rowCells = std::min(s.cells[0] - 1, c[0] + 1) - x0 + 1;
  int32_t at[D];
  for (int a = 0; a < D; ++a) at[a] = c[a];
  at[0] = x0;
  offerRow<D, W>(q, cellIdOf(s, at), rowCells);
  // The gaps to the rows below and above on each axis but x.
  double below[D] = {}, above[D] = {};
  for (int a = 1; a < D; ++a) {
    below[a] = c[a] > 0 ? axisGap(s, a, q.p[a], c[a], c[a] - 1) : 0.0;
    above[a] = c[a] + 1 < s.cells[a] ? axisGap(s, a, q.p[a], c[a], c[a] + 1) : 0.0;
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
      if (q.best.beyond(gapSq(g))) continue;
      offerRow<D, W>(q, cellIdOf(s, at), rowCells);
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

// Boid j's slots when the step has a grid, and the places of the boids they name. A boid that
// cannot be anyone's candidate (a coordinate not finite) has none either. The shells never
// visit a cell twice, so a search costs at most about one look at every cell and every boid.
template <int D, class V, Simd W>
void gridNeighbors(FlockRecord<D, V>& f, const NeighborSearch<D>& s, int32_t j,
                   uint32_t (&slotRank)[kMaxNeighbors]) {
  BoidRecord<D, V>& bj = f.boids[j];
  const uint32_t self = s.mem.rankOf[j];
  BoidSearch<D> q{s, {}, s.mem.snap[self].pos, self,
                  NeighborBest(f.neighbors < kMaxNeighbors ? f.neighbors : kMaxNeighbors)};
  for (int a = 0; a < D; ++a) q.columns.axis[a] = s.mem.column[a];
  const uint32_t id = s.mem.cellOf[j];
  if (id != kGridNonFinite) {
    int32_t c[D];
    cellCoordsOf(s, id, c);
    for (int32_t r = 1;; ++r) {
      if (r == 1) {
        offerBlock<D, W>(q, c);
      } else {
        offerShell<D, W>(q, c, r);
      }
      const double g = gapBeyondShell(s, q.p, c, r);
      if (g < 0.0 || q.best.beyond(g * g)) break;
    }
  }
  writeSlots(bj, q.best);
  for (int k = 0; k < q.best.n; ++k) {
    slotRank[k] = k < q.best.count ? q.best.rank[k] : s.mem.rankOf[bj.nbrIndex[k]];
  }
}

template <int D, class V>
void gridNeighbors(FlockRecord<D, V>& f, const NeighborSearch<D>& s, int32_t j,
                   uint32_t (&slotRank)[kMaxNeighbors]) {
  if (s.simd == Simd::sse2) {
    gridNeighbors<D, V, Simd::sse2>(f, s, j, slotRank);
  } else {
    gridNeighbors<D, V, Simd::scalar>(f, s, j, slotRank);
  }
}

}  // namespace detail

// The step's search for boid j: the grid when the step built one, else the scan.
template <int D, class V>
void findNeighbors(FlockRecord<D, V>& f, const NeighborSearch<D>& s, int32_t j) {
  if (s.grid) {
    uint32_t slotRank[kMaxNeighbors];
    detail::gridNeighbors(f, s, j, slotRank);
  } else {
    findNeighbors(f, j);
  }
}

// The search, then the local rules, which read the neighbours from the grid's copy of the
// snapshot when there is a grid.
template <int D, class V>
Neighborhood<D> neighborhood(FlockRecord<D, V>& f, const NeighborSearch<D>& s, int32_t j) {
  if (!s.grid) {
    findNeighbors(f, j);
    return localRules(f, j);
  }
  uint32_t slotRank[kMaxNeighbors];
  detail::gridNeighbors(f, s, j, slotRank);
  const BoidRecord<D, V>& bj = f.boids[j];
  const detail::SnapPoint<D>* snap = s.mem.snap;
  const detail::SnapPoint<D>& own = snap[s.mem.rankOf[j]];
  return localRulesFrom(f, own.pos, own.dir, bj.boidSpeed, bj.nbrDistSq,
                        [snap, &slotRank](int k) -> SnapshotRef<D> {
                          const detail::SnapPoint<D>& m = snap[slotRank[k]];
                          return {m.pos, m.dir};
                        });
}

namespace detail {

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

}  // namespace detail

// Calls visit(j) once for every boid: in the grid's order when the step has a grid, so that
// what one boid's step reads is still in cache for the next (its record, out of memory order,
// is fetched a few boids ahead), else in index order.
template <int D, class V, class Visit>
void forEachBoid(const NeighborSearch<D>& s, const FlockRecord<D, V>& f, Visit&& visit) {
  if (!s.grid) {
    for (int32_t j = 0; j < f.number; ++j) visit(j);
    return;
  }
  constexpr uint32_t kAhead = 8;
  const auto n = static_cast<uint32_t>(f.number);
  for (uint32_t k = 0; k < n; ++k) {
    if (k + kAhead < n) detail::prefetchForWrite(f.boids + s.mem.order[k + kAhead]);
    visit(s.mem.order[k]);
  }
}

}  // namespace flock
