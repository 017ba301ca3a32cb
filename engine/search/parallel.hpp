// The step's search built in parts, on the host's workers (ranges.hpp). Each part works on its
// own places and leaves what the others need in its PartScratch; the parts' results are
// combined in the order of the parts, so nothing depends on which thread ran which part.
//
// The grid comes out exactly as placeGrid lays it out. The tree's levels with fewer nodes than
// workers are split all at once, into slabs along the root's widest axis (on a coordinate key,
// the place breaking ties); each slab is a subtree, split in a part of its own as splitTree
// splits. The search is exact, so however the nodes split, every boid gets the slots the scan
// gives it; on one worker every node splits as splitTree splits it.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "grid.hpp"
#include "memory.hpp"
#include "ranges.hpp"
#include "records.hpp"
#include "search.hpp"
#include "tree.hpp"

namespace flock {
namespace detail {

// Work that a step runs as one more task of the build's first pass, when there is one that
// leaves the search's columns as they are, else on the caller's thread before they change.
struct Beside {
  void (*run)(void* ctx) = nullptr;
  void* ctx = nullptr;
};

// The parts of one step: how many the phases over the boids are cut into, and their scratch.
// On one worker the only part's scratch is the caller's (single) and the grid's slab bounds
// are its own. lo and hi: the box of the gathered points, once they are.
template <int D>
struct StepParts {
  RangeRunner runner;
  int32_t workers;
  uint32_t parts;
  PartScratch* part;
  double* slabs;  // part p's slab bounds at slabs + 2 p room, below then above
  size_t room;
  double lo[D];
  double hi[D];
  mutable Beside beside;
};

// Runs the work beside the parts, if it has not run yet, on the caller's thread.
template <int D>
void runBeside(const StepParts<D>& sp) {
  if (sp.beside.run != nullptr) sp.beside.run(sp.beside.ctx);
  sp.beside = {};
}

// runParts, the work beside the parts as one more task, the first, if it has not run yet: the
// caller, which takes the first task at once, starts on it while the workers wake.
template <int D, class Part>
void runPartsBeside(const StepParts<D>& sp, uint32_t parts, const Part& part) {
  const Beside beside = sp.beside;
  sp.beside = {};
  if (beside.run == nullptr) return runParts(sp.runner, parts, part);
  runParts(sp.runner, parts + 1, [&](uint32_t p) {
    if (p == 0) {
      beside.run(beside.ctx);
    } else {
      part(p - 1);
    }
  });
}

template <int D, class V>
StepParts<D> stepParts(FlockRecord<D, V>& f, const RangeRunner& runner, PartScratch& single) {
  StepParts<D> sp{};
  sp.runner = runner;
  sp.workers = stepWorkers(runner, f.number, f.workers);
  sp.parts = partsOf(sp.workers);
  sp.part = &single;
  if (sp.parts > 1) {
    const PartMemory<D> m = partMemory(f);
    sp.part = m.part;
    sp.slabs = m.slabs;
    sp.room = m.room;
  }
  return sp;
}

// ---- Gathering --------------------------------------------------------------------------

template <int D>
void clearBox(double (&lo)[3], double (&hi)[3]) {
  for (int a = 0; a < D; ++a) {
    lo[a] = INFINITY;
    hi[a] = -INFINITY;
  }
}

// As std::min and std::max take each coordinate in turn: of equal ones, the first. An empty
// box (+inf to -inf) takes any point.
template <int D, class P>
void takeIntoBox(const P& p, double (&lo)[3], double (&hi)[3]) {
  for (int a = 0; a < D; ++a) {
    lo[a] = std::min(lo[a], p[a]);
    hi[a] = std::max(hi[a], p[a]);
  }
}

// Boid i, at p, gathered by its part at place i of the build's points, its box grown, when p is
// finite; else the part notes that it is not.
template <int D>
void gatherAt(const NeighborSearch<D>& s, uint32_t i, const double (&p)[D], PartScratch& part) {
  if (!hasFinitePosition(p)) {
    part.nonFinite = true;
    return;
  }
  SearchPoint<D>& t = s.mem.points[i];
  for (int a = 0; a < D; ++a) t.p[a] = p[a];
  t.index = static_cast<int32_t>(i);
  takeIntoBox<D>(p, part.lo, part.hi);
}

// Once every part has gathered its boids: the points are every boid's, at its index, unless
// some are not finite, and then gathered again in one pass, the finite ones first in index
// order, as gatherBoid gathers them. The box of the points as pointBounds takes it, from the
// parts' boxes in their order (empty ones change nothing).
template <int D, class V>
void finishGather(NeighborSearch<D>& s, const FlockRecord<D, V>& f, StepParts<D>& sp) {
  const auto n = static_cast<uint32_t>(f.number);
  bool nonFinite = false;
  double lo[3], hi[3];
  clearBox<D>(lo, hi);
  for (uint32_t p = 0; p < sp.parts; ++p) {
    nonFinite = nonFinite || sp.part[p].nonFinite;
    for (int a = 0; a < D; ++a) {
      lo[a] = std::min(lo[a], sp.part[p].lo[a]);
      hi[a] = std::max(hi[a], sp.part[p].hi[a]);
    }
  }
  for (int a = 0; a < D; ++a) {
    sp.lo[a] = lo[a];
    sp.hi[a] = hi[a];
  }
  if (!nonFinite) {
    s.finite = n;
    return;
  }
  for (uint32_t i = 0; i < n; ++i) gatherBoid(s, static_cast<int32_t>(i), f.boids[i].prevPos);
}

// ---- The tree ---------------------------------------------------------------------------

// The region of the snapshot array from place `first` on, as build points: a subtree's places
// first … e - 1 hold (e - first) build points in its own snapshot places, which no other
// subtree's reach.
template <int D>
SearchPoint<D>* subtreeRegion(const NeighborSearch<D>& s, uint32_t first) {
  static_assert(sizeof(SnapPoint<D>) >= sizeof(SearchPoint<D>) &&
                alignof(SnapPoint<D>) >= alignof(SearchPoint<D>));
  return reinterpret_cast<SearchPoint<D>*>(s.mem.snap + first);
}

// A bucket of the top split that holds slab boundaries (a slab's first place): boundaries
// first … first + count - 1, that of slab j + 1 after the bucket's first boundary[j] points.
struct BoundaryBucket {
  uint32_t first;
  uint32_t count;
};

// The nodes above the `slabs` subtrees (a power of two, fewer nodes than workers) all split
// along the root's widest axis, in two passes of the parts: each part's keys along it
// (kSplitBuckets buckets over the box of the points) counted by bucket, which gives each slab
// its buckets; then each part's points copied in place order from the build's points to their
// slab's region of the snapshot array (subtreeRegion), a bucket that holds slab boundaries
// giving its points to those slabs in place order. The slabs' ranges are the nodes' as
// splitChildren makes them, so each fits its subtree.
template <int D>
void splitTopInParts(NeighborSearch<D>& s, uint32_t slabs, const StepParts<D>& sp) {
  TreeNode<D>* nodes = s.mem.nodes;
  const SearchPoint<D>* from = s.mem.points;
  const int32_t axis = widestOf(sp.lo, sp.hi);
  for (uint32_t k = 1; k < slabs; ++k) {
    splitChildren(nodes, k);
    nodes[k].axis = axis;
  }
  static_assert(kSplitBuckets >= 2 * kMaxWorkers, "a part's cursors and offsets in its counts");
  const SplitKey key = splitKey(sp.lo[axis], sp.hi[axis], kSplitDigitBits, 0);
  auto* keys = reinterpret_cast<uint32_t*>(s.mem.splitKeys);
  const uint32_t n = s.finite;
  const auto parts = static_cast<uint32_t>(sp.workers);
  PartScratch* part = sp.part;
  runPartsBeside(sp, parts, [&](uint32_t p) {
    uint32_t* count = part[p].count;
    std::fill(count, count + kSplitBuckets, 0u);
    for (uint32_t i = partBegin(p, parts, n); i < partBegin(p + 1, parts, n); ++i) {
      const auto bucket = static_cast<uint32_t>(key.coordinate(from[i].p[axis]));
      keys[i] = bucket;
      ++count[bucket];
    }
  });
  // Each slab boundary's bucket and the bucket's points below it; the buckets that hold some.
  uint32_t boundary[kMaxWorkers];  // of slab j + 1's first place, the points below it in its bucket
  uint32_t boundaryAt[kMaxWorkers];  // that bucket
  uint8_t slabsBelow[kSplitBuckets];
  uint8_t holder[kSplitBuckets];  // the boundary bucket's number, or none
  constexpr uint8_t kNone = 0xff;
  BoundaryBucket held[kMaxWorkers];
  uint32_t holders = 0;
  {
    uint32_t j = 0;
    uint32_t seen = 0;
    for (uint32_t b = 0; b < kSplitBuckets; ++b) {
      slabsBelow[b] = static_cast<uint8_t>(j);
      holder[b] = kNone;
      uint32_t total = 0;
      for (uint32_t p = 0; p < parts; ++p) total += part[p].count[b];
      while (j + 1 < slabs && nodes[slabs + j + 1].begin < seen + total) {
        if (holder[b] == kNone) {
          holder[b] = static_cast<uint8_t>(holders);
          held[holders++] = {j, 0};
        }
        ++held[holder[b]].count;
        boundary[j] = nodes[slabs + j + 1].begin - seen;
        boundaryAt[j] = b;
        ++j;
      }
      seen += total;
    }
  }
  // Each part's first place in every slab, and its first point in every boundary bucket: the
  // points of the parts before it come first. Its counts hold them once read.
  uint32_t next[kMaxWorkers];  // each slab's next place
  for (uint32_t j = 0; j < slabs; ++j) next[j] = nodes[slabs + j].begin;
  uint32_t before[kMaxWorkers] = {};  // each boundary bucket's points of the parts so far
  for (uint32_t p = 0; p < parts; ++p) {
    uint32_t* count = part[p].count;
    uint32_t inSlab[kMaxWorkers] = {};
    for (uint32_t b = 0; b < kSplitBuckets; ++b) {
      if (holder[b] == kNone) {
        inSlab[slabsBelow[b]] += count[b];
        continue;
      }
      const BoundaryBucket& h = held[holder[b]];
      uint32_t at = before[holder[b]];
      const uint32_t end = at + count[b];
      for (uint32_t t = 0; t <= h.count; ++t) {
        const uint32_t limit = t < h.count ? boundary[h.first + t] : UINT32_MAX;
        const uint32_t here = std::min(end, std::max(at, limit)) - at;
        inSlab[h.first + t] += here;
        at += here;
      }
    }
    uint32_t inHolder[kMaxWorkers];
    for (uint32_t h = 0; h < holders; ++h) inHolder[h] = count[boundaryAt[held[h].first]];
    for (uint32_t h = 0; h < holders; ++h) {
      count[kMaxWorkers + h] = before[h];
      before[h] += inHolder[h];
    }
    for (uint32_t j = 0; j < slabs; ++j) {
      count[j] = next[j];
      next[j] += inSlab[j];
    }
  }
  runParts(sp.runner, parts, [&](uint32_t p) {
    SearchPoint<D>* out[kMaxWorkers];
    for (uint32_t j = 0; j < slabs; ++j) {
      const uint32_t first = nodes[slabs + j].begin;
      out[j] = subtreeRegion(s, first) - first;
    }
    uint32_t at[kMaxWorkers];
    uint32_t offset[kMaxWorkers];
    std::copy(part[p].count, part[p].count + slabs, at);
    std::copy(part[p].count + kMaxWorkers, part[p].count + kMaxWorkers + holders, offset);
    for (uint32_t i = partBegin(p, parts, n); i < partBegin(p + 1, parts, n); ++i) {
      const uint32_t b = keys[i];
      uint32_t slab = slabsBelow[b];
      if (holder[b] != kNone) {
        const BoundaryBucket& h = held[holder[b]];
        const uint32_t o = offset[holder[b]]++;
        while (slab < h.first + h.count && boundary[slab] <= o) ++slab;
      }
      out[slab][at[slab]++] = from[i];
    }
  });
}

// The inner boxes of the subtree of `top`, whose leaves are `width` nodes from top · width.
template <int D>
void subtreeBoxes(NeighborSearch<D>& s, uint32_t top, uint32_t width) {
  TreeNode<D>* nodes = s.mem.nodes;
  for (uint32_t w = width / 2; w >= 1; w /= 2) {
    for (uint32_t k = top * w; k < (top + 1) * w; ++k) {
      for (int a = 0; a < D; ++a) {
        nodes[k].lo[a] = std::min(nodes[2 * k].lo[a], nodes[2 * k + 1].lo[a]);
        nodes[k].hi[a] = std::max(nodes[2 * k].hi[a], nodes[2 * k + 1].hi[a]);
      }
    }
  }
}

// The tree and the snapshot in its leaf order: the levels with fewer nodes than workers split
// among parts at once (splitTopInParts), then each subtree below them in a part of its own,
// split, placed and boxed; the boxes above them last. A subtree's places b … e - 1 are its own
// in the build's points and in the snapshot array, where its region (subtreeRegion) holds its
// points as the other buffer: the part that places it writes nothing any other part reads.
// Each subtree's keys lie at its first place, kKeySpare apart, so that a narrow selection's
// overrun stays clear of the next: the last ones run into the grid's slab bounds behind the
// keys, which the tree does not use.
template <int D, class V>
void buildTreeInParts(NeighborSearch<D>& s, const FlockRecord<D, V>& f, const StepParts<D>& sp) {
  static_assert(kKeySpare * sizeof(uint64_t) >= 8 * sizeof(uint32_t), "a narrow overrun");
  TreeNode<D>* nodes = s.mem.nodes;
  nodes[1].begin = 0;
  nodes[1].end = s.finite;
  uint32_t level = 1;  // the subtrees' first node, and how many there are
  while (level < static_cast<uint32_t>(sp.workers) && level < s.firstLeaf) level *= 2;
  if (level > 1) splitTopInParts(s, level, sp);
  runBeside(sp);                               // the subtrees place the snapshot in the columns
  const uint32_t width = s.firstLeaf / level;  // leaves per subtree
  runParts(sp.runner, level, [&](uint32_t p) {
    const uint32_t top = level + p;
    const uint32_t begin = nodes[top].begin;
    const uint32_t end = nodes[top].end;
    SearchPoint<D>* own = s.mem.points + begin;
    SearchPoint<D>* region = subtreeRegion(s, begin);
    const bool inRegion = level > 1;
    const SearchPoint<D>* at =
        splitSubtree(s, top, inRegion ? region : own, inRegion ? own : region,
                     s.mem.splitKeys + begin + kKeySpare * p, begin);
    if (at != own) std::copy(at, at + (end - begin), own);
    placeLeaves(s, f, top * width, (top + 1) * width, end);
    subtreeBoxes(s, top, width);
  });
  boxesAbove(s, level);
}

// ---- The grid ---------------------------------------------------------------------------

// The grid's cells fall into buckets of 2^shift consecutive cells, at most one bucket a part.
struct CellBuckets {
  uint32_t count;
  uint32_t total;  // cells
  int shift;

  CellBuckets(uint32_t parts, uint32_t cells) : total(cells), shift(0) {
    while (((cells - 1) >> shift) + 1 > parts) ++shift;
    count = ((cells - 1) >> shift) + 1;
  }
  uint32_t of(uint32_t cell) const { return cell >> shift; }
  uint32_t firstCell(uint32_t b) const {
    return static_cast<uint32_t>(std::min(uint64_t{b} << shift, uint64_t{total}));
  }
};

// The slab bounds one part takes of its points, `below` and `above` per axis, laid out as the
// grid's own.
template <int D>
void slabsOf(const GridShape<D>& g, double* at, double* (&below)[D], double* (&above)[D]) {
  for (int a = 0; a < D; ++a) {
    below[a] = at;
    above[a] = at + g.cells[a];
    at += 2 * g.cells[a];
    std::fill(below[a], below[a] + g.cells[a], -INFINITY);
    std::fill(above[a], above[a] + g.cells[a], INFINITY);
  }
}

// The grid counted in parts: its buckets of cells, and the first place of each bucket's boids.
struct GridCount {
  CellBuckets cells;
  uint32_t bucketStart[partsOf(kMaxWorkers) + 1];
};

// The points of bucket b, as indices of the build's points, in index order: each part's in
// turn, from its own places of the keys' memory (countGridInParts).
template <int D, class Each>
void eachInBucket(const NeighborSearch<D>& s, const StepParts<D>& sp, uint32_t b, Each&& each) {
  const uint32_t parts = sp.parts;
  const uint32_t n = s.finite;
  if (parts == 1) {
    for (uint32_t k = 0; k < n; ++k) each(k);
    return;
  }
  const auto* byBucket = reinterpret_cast<const uint32_t*>(s.mem.splitKeys);
  for (uint32_t p = 0; p < parts; ++p) {
    const uint32_t base = partBegin(p, parts, n);
    const uint32_t* end = sp.part[p].count;
    for (uint32_t j = base + (b == 0 ? 0 : end[b - 1]); j < base + end[b]; ++j) each(byBucket[j]);
  }
}

// countGrid in parts: each part's points' cells, slab bounds and bucket counts, and its points
// sorted by bucket in index order within its own places of the keys' memory; each bucket's
// cells' counts and starts, from the parts' points in their order, and then, with
// `placeEarly`, place(b); the crowding summed bucket by bucket, exactly while it stays below
// 2^53 (some 9e7 boids).
template <int D, class Place>
double countGridInParts(NeighborSearch<D>& s, const StepParts<D>& sp, GridCount& grid,
                        bool placeEarly, const Place& place) {
  GridShape<D>& g = s.shape;
  g.total = 1;
  size_t slabs = 0;
  for (int a = 0; a < D; ++a) {
    g.total *= static_cast<uint32_t>(g.cells[a]);
    slabs += static_cast<size_t>(g.cells[a]);
  }
  const uint32_t parts = sp.parts;
  const uint32_t n = s.finite;
  grid.cells = CellBuckets(parts, g.total);
  const CellBuckets& cells = grid.cells;
  const bool ownSlabs = parts == 1 || slabs <= sp.room;
  PartScratch* part = sp.part;
  const SearchPoint<D>* points = s.mem.points;
  auto* byBucket = reinterpret_cast<uint32_t*>(s.mem.splitKeys);
  runPartsBeside(sp, parts, [&](uint32_t p) {
    uint32_t* count = part[p].count;
    std::fill(count, count + cells.count, 0u);
    double* below[D];
    double* above[D];
    if (ownSlabs) slabsOf(g, parts == 1 ? s.mem.slabs : sp.slabs + 2 * p * sp.room, below, above);
    const uint32_t begin = partBegin(p, parts, n);
    const uint32_t end = partBegin(p + 1, parts, n);
    for (uint32_t k = begin; k < end; ++k) {
      const double(&x)[D] = points[k].p;
      int32_t c[D];
      for (int a = 0; a < D; ++a) {
        c[a] = gridCoord(g, a, x[a]);
        if (ownSlabs) {
          below[a][c[a]] = std::max(below[a][c[a]], x[a]);
          above[a][c[a]] = std::min(above[a][c[a]], x[a]);
        }
      }
      const uint32_t id = gridCell(g, c);
      s.mem.cellOf[k] = id;
      ++count[cells.of(id)];
    }
    if (parts == 1) return;
    // Sorted by bucket: the counts become each bucket's first place, then its end.
    uint32_t at = 0;
    for (uint32_t b = 0; b < cells.count; ++b) {
      const uint32_t c = count[b];
      count[b] = at;
      at += c;
    }
    for (uint32_t k = begin; k < end; ++k) byBucket[begin + count[cells.of(s.mem.cellOf[k])]++] = k;
  });
  // The slab bounds as countGrid takes them: of equal bounds the first part's, as the first
  // point's there. The only part's are the grid's own.
  if (parts > 1) {
    for (int a = 0; a < D; ++a) {
      std::fill(g.below[a], g.below[a] + g.cells[a], -INFINITY);
      std::fill(g.above[a], g.above[a] + g.cells[a], INFINITY);
    }
    for (uint32_t p = 0; p < parts && ownSlabs; ++p) {
      const double* at = sp.slabs + 2 * p * sp.room;
      for (int a = 0; a < D; ++a) {
        for (int32_t t = 0; t < g.cells[a]; ++t) {
          g.below[a][t] = std::max(g.below[a][t], at[t]);
          g.above[a][t] = std::min(g.above[a][t], at[g.cells[a] + t]);
        }
        at += 2 * g.cells[a];
      }
    }
    for (uint32_t k = 0; k < n && !ownSlabs; ++k) {
      const double(&x)[D] = points[k].p;
      for (int a = 0; a < D; ++a) {
        const int32_t c = gridCoord(g, a, x[a]);
        g.below[a][c] = std::max(g.below[a][c], x[a]);
        g.above[a][c] = std::min(g.above[a][c], x[a]);
      }
    }
  }
  spanSlabs(g);
  // Each bucket's first place: the buckets before it, every part's points in them.
  uint32_t at = 0;
  for (uint32_t b = 0; b < cells.count; ++b) {
    grid.bucketStart[b] = at;
    for (uint32_t p = 0; p < parts; ++p) {
      const uint32_t* end = part[p].count;
      at += parts == 1 ? end[b] : end[b] - (b == 0 ? 0 : end[b - 1]);
    }
  }
  grid.bucketStart[cells.count] = at;
  uint32_t* start = s.mem.cellStart;
  runParts(sp.runner, cells.count, [&](uint32_t b) {
    const uint32_t first = cells.firstCell(b);
    const uint32_t last = cells.firstCell(b + 1);
    std::fill(start + first, start + last, 0u);
    eachInBucket(s, sp, b, [&](uint32_t k) { ++start[s.mem.cellOf[k]]; });
    double crowding = 0.0;
    uint32_t at = grid.bucketStart[b];
    for (uint32_t id = first; id < last; ++id) {
      const uint32_t c = start[id];
      crowding += static_cast<double>(c) * static_cast<double>(c);
      start[id] = at;
      at += c;
    }
    part[b].crowding = crowding;
    if (placeEarly) place(b);
  });
  start[g.total] = n;
  double crowding = 0.0;
  for (uint32_t b = 0; b < cells.count; ++b) crowding += part[b].crowding;
  return crowding;
}

// gridServes and placeGrid in parts: the grid's shape over the gathered box, the count, then each
// bucket's boids put at their places in index order, the places filled and the starts moved back.
// Where the grid is asked for, or a sample puts its crowding at less than the limit over
// kCrowdingMargin, each bucket is placed in the pass that counts it; should the count find the
// tree the cheaper after all, the tree's build places every boid again.
template <int D, class V>
bool placeGridInParts(NeighborSearch<D>& s, const FlockRecord<D, V>& f, NeighborMethod method,
                      const StepParts<D>& sp) {
  if (!gridMayServe(s, method)) return false;
  for (int a = 0; a < D; ++a) s.shape.lo[a] = sp.lo[a];
  if (!shapeGridOver(s, sp.hi) || !sampleAllowsGrid(s, method)) return false;
  const bool placeEarly = method == NeighborMethod::grid ||
                          (crowdingSampled(s, method) &&
                           s.crowding * kCrowdingMargin < kGridCrowdingLimit[D - 2] * s.finite);
  GridCount grid{CellBuckets(1, 1), {}};
  uint32_t* start = s.mem.cellStart;
  auto place = [&](uint32_t b) {
    const uint32_t firstCell = grid.cells.firstCell(b);
    const uint32_t lastCell = grid.cells.firstCell(b + 1);
    eachInBucket(s, sp, b, [&](uint32_t k) {
      s.mem.order[start[s.mem.cellOf[k]]++] = s.mem.points[k].index;
    });
    placeCells(s, f, grid.bucketStart[b], grid.bucketStart[b + 1]);
    // Each start has moved up to the next cell's.
    for (uint32_t id = lastCell; id-- > firstCell + 1;) start[id] = start[id - 1];
    if (firstCell < lastCell) start[firstCell] = grid.bucketStart[b];
  };
  s.crowding = countGridInParts(s, sp, grid, placeEarly, place);
  if (!countedGridServes(s, method)) return false;
  if (!placeEarly) runParts(sp.runner, grid.cells.count, place);
  s.grid = true;
  return true;
}

// The grid, else the tree with the snapshot in its leaf order, as finishSearch builds them, in
// parts.
template <int D, class V>
void buildSearchInParts(NeighborSearch<D>& s, const FlockRecord<D, V>& f, NeighborMethod method,
                        const StepParts<D>& sp) {
  if (placeGridInParts(s, f, method, sp)) return;
  s.firstLeaf = treeLeaves(s.finite);
  buildTreeInParts(s, f, sp);
}

}  // namespace detail
}  // namespace flock
