// The step's search built in parts, on the host's workers (ranges.hpp). Each part works on its
// own places and leaves what the others need in its PartScratch; the parts' results are
// combined in the order of the parts, so nothing depends on which thread ran which part.
//
// The grid comes out exactly as placeGrid lays it out. The tree's levels with fewer nodes than
// workers split each node among several parts, on a coordinate key with the place breaking
// ties; the levels below split each subtree in a part of its own as buildTree does. The search
// is exact, so however the nodes split, every boid gets the slots the scan gives it; on one
// worker every node splits as buildTree splits it.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "neighbor_grid.hpp"
#include "neighbor_search.hpp"
#include "neighbor_tree.hpp"
#include "ranges.hpp"
#include "search_memory.hpp"

namespace flock {
namespace detail {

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
};

template <int D, class V>
StepParts<D> stepParts(FlockRecord<D, V>& f, const RangeRunner& runner, PartScratch& single) {
  StepParts<D> sp{};
  sp.runner = runner;
  sp.workers = std::min(boundedWorkers(runner.workers), boundedWorkers(f.workers));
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
  TreePoint<D>& t = s.mem.points[i];
  for (int a = 0; a < D; ++a) t.p[a] = p[a];
  t.index = static_cast<int32_t>(i);
  takeIntoBox<D>(p, part.lo[0], part.hi[0]);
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
      lo[a] = std::min(lo[a], sp.part[p].lo[0][a]);
      hi[a] = std::max(hi[a], sp.part[p].hi[0][a]);
    }
  }
  for (int a = 0; a < D; ++a) {
    sp.lo[a] = lo[a];
    sp.hi[a] = hi[a];
  }
  if (!nonFinite) {
    s.inTree = n;
    return;
  }
  for (uint32_t i = 0; i < n; ++i) gatherBoid(s, static_cast<int32_t>(i), f.boids[i].prevPos);
}

// ---- The tree ---------------------------------------------------------------------------

// Where the place alone splits the median's bucket, its points are mixed between the children
// in a slab of width the span over kSplitBuckets: far narrower than the boids' spacing unless
// the bucket is crowded, holding more than a leaf and kCrowdedShare of the node's boids (many
// times their mean); it is then counted again on finer keys.
inline constexpr uint32_t kCrowdedShare = 128;

inline bool crowdedBucket(uint32_t held, uint32_t count) {
  return held > kLeafBoids && held > count / kCrowdedShare;
}

// One node's split among several parts: its box, key, the median's rank, key and digits.
template <int D>
struct PartSplit {
  SplitKey key;
  SplitKey fine;  // kSplitDigitBits more bits, for a crowded median's bucket
  double lo[D];
  double hi[D];
  int32_t axis = 0;
  uint32_t begin = 0;
  uint32_t count = 0;
  uint32_t mid = 0;
  uint32_t rank = 0;     // the median's rank among the keys equal to its key
  uint32_t median = 0;   // the median's key: its bucket, then (if crowded) its finer digit
  uint32_t equalAt = 0;  // where each part counted its keys equal to the median's
  bool splits = false;
  bool crowded = false;  // its median's bucket counted again on finer keys
};

// The axis along which a box is widest, as widestAxis judges it.
template <int D>
int32_t widestOf(const double (&lo)[D], const double (&hi)[D]) {
  int32_t widest = 0;
  for (int a = 1; a < D; ++a) {
    if (hi[a] * 0.5 - lo[a] * 0.5 > hi[widest] * 0.5 - lo[widest] * 0.5) widest = a;
  }
  return widest;
}

// Over the parts first … first + chunks - 1 of a node's split, the bucket whose keys hold the
// rank sought, the rank among them left in `rank`; each part's `below` grows by its keys of the
// buckets before it. Gives how many keys the bucket holds.
inline uint32_t bucketOfRank(PartScratch* part, uint32_t first, uint32_t chunks, uint32_t& rank,
                             uint32_t& bucket) {
  for (uint32_t b = 0; b < kSplitBuckets; ++b) {
    uint32_t total = 0;
    for (uint32_t q = first; q < first + chunks; ++q) total += part[q].count[b];
    if (rank < total) {
      bucket = b;
      return total;
    }
    rank -= total;
    for (uint32_t q = first; q < first + chunks; ++q) part[q].below += part[q].count[b];
  }
  bucket = kSplitBuckets - 1;  // not reached: the rank is below the count
  return 0;
}

// Splits the nodes level … 2 level - 1 (fewer than the workers), each among several parts: the
// keys along each node's widest axis, counted by bucket, give the median's key, counted again
// on finer keys where its bucket is crowded; each part then copies its points to the children
// in place order, those below the median's key (and the first of those equal to it that the left
// child still takes) to the left, and takes the box of what it gives each child. split[j] is
// node level + j on entry (its box known), its children 2j and 2j + 1 on return.
template <int D>
void splitLevelInParts(NeighborSearch<D>& s, uint32_t level, const TreePoint<D>* from,
                       TreePoint<D>* to, const StepParts<D>& sp, PartSplit<D>* split) {
  TreeNode<D>* nodes = s.mem.nodes;
  auto* keys = reinterpret_cast<uint32_t*>(s.mem.splitKeys);
  const uint32_t chunks = (static_cast<uint32_t>(sp.workers) + level - 1) / level;
  for (uint32_t j = 0; j < level; ++j) {
    PartSplit<D>& ps = split[j];
    const uint32_t k = level + j;
    ps.begin = nodes[k].begin;
    ps.count = nodes[k].end - nodes[k].begin;
    ps.mid = splitChildren(nodes, k);
    ps.rank = ps.mid;
    ps.splits = ps.count >= 2;
    ps.crowded = false;
    ps.axis = ps.splits ? widestOf(ps.lo, ps.hi) : 0;
    nodes[k].axis = ps.axis;
    ps.key = splitKey(ps.lo[ps.axis], ps.hi[ps.axis], kSplitDigitBits, 0);
    ps.fine = splitKey(ps.lo[ps.axis], ps.hi[ps.axis], 2 * kSplitDigitBits, 0);
  }
  auto chunkOf = [chunks, split](uint32_t t, uint32_t& begin, uint32_t& end) -> PartSplit<D>& {
    PartSplit<D>& ps = split[t / chunks];
    begin = ps.begin + partBegin(t % chunks, chunks, ps.count);
    end = ps.begin + partBegin(t % chunks + 1, chunks, ps.count);
    return ps;
  };
  PartScratch* part = sp.part;
  const uint32_t tasks = level * chunks;
  // Keys: the bucket, above the finer digit's room.
  runParts(sp.runner, tasks, [&](uint32_t t) {
    uint32_t begin, end;
    const PartSplit<D>& ps = chunkOf(t, begin, end);
    if (!ps.splits) return;
    uint32_t* count = part[t].count;
    std::fill(count, count + kSplitBuckets, 0u);
    part[t].below = 0;
    for (uint32_t i = begin; i < end; ++i) {
      const auto bucket = static_cast<uint32_t>(ps.key.coordinate(from[i].p[ps.axis]));
      keys[i] = bucket << kSplitDigitBits;
      ++count[bucket];
    }
  });
  bool crowded = false;
  for (uint32_t j = 0; j < level; ++j) {
    PartSplit<D>& ps = split[j];
    if (!ps.splits) continue;
    const uint32_t held = bucketOfRank(part, j * chunks, chunks, ps.rank, ps.equalAt);
    ps.median = ps.equalAt << kSplitDigitBits;
    ps.crowded = crowdedBucket(held, ps.count);
    crowded = crowded || ps.crowded;
  }
  if (crowded) {
    runParts(sp.runner, tasks, [&](uint32_t t) {
      uint32_t begin, end;
      const PartSplit<D>& ps = chunkOf(t, begin, end);
      if (!ps.crowded) return;
      uint32_t* count = part[t].count;
      std::fill(count, count + kSplitBuckets, 0u);
      const uint32_t base = ps.median;  // the bucket's first finer key
      for (uint32_t i = begin; i < end; ++i) {
        if (keys[i] != base) continue;
        const auto fine = static_cast<uint32_t>(ps.fine.coordinate(from[i].p[ps.axis]));
        const uint32_t digit = std::clamp(fine, base, base + kSplitBuckets - 1) - base;
        keys[i] = base | digit;
        ++count[digit];
      }
    });
  }
  // Each part's places in the children: its keys below the median's go left, then as many of
  // those equal to it as the left child still takes.
  for (uint32_t j = 0; j < level; ++j) {
    PartSplit<D>& ps = split[j];
    if (!ps.splits) continue;
    const uint32_t first = j * chunks;
    if (ps.crowded) {
      bucketOfRank(part, first, chunks, ps.rank, ps.equalAt);
      ps.median |= ps.equalAt;
    }
    uint32_t equalLeft = ps.rank;
    uint32_t left = ps.begin;
    uint32_t right = ps.begin + ps.mid;
    for (uint32_t t = first; t < first + chunks; ++t) {
      const uint32_t equal = std::min(part[t].count[ps.equalAt], equalLeft);
      equalLeft -= equal;
      uint32_t begin, end;
      chunkOf(t, begin, end);
      part[t].left = left;
      part[t].right = right;
      part[t].equal = equal;
      left += part[t].below + equal;
      right += end - begin - part[t].below - equal;
    }
  }
  runParts(sp.runner, tasks, [&](uint32_t t) {
    uint32_t begin, end;
    const PartSplit<D>& ps = chunkOf(t, begin, end);
    PartScratch& own = part[t];
    clearBox<D>(own.lo[0], own.hi[0]);
    clearBox<D>(own.lo[1], own.hi[1]);
    if (!ps.splits) {  // its one point, if any, is its right child's (splitPlace(1) is 0)
      std::copy(from + begin, from + end, to + begin);
      for (uint32_t i = begin; i < end; ++i) takeIntoBox<D>(from[i].p, own.lo[1], own.hi[1]);
      return;
    }
    uint32_t at[2] = {own.left, own.right};
    uint32_t equal = own.equal;
    const uint32_t median = ps.median;
    for (uint32_t i = begin; i < end; ++i) {
      const uint32_t key = keys[i];
      const uint32_t tie = (key == median) & (equal > 0);
      equal -= tie;
      const uint32_t side = 1u - ((key < median) | tie);
      to[at[side]++] = from[i];
      takeIntoBox<D>(from[i].p, own.lo[side], own.hi[side]);
    }
  });
  // The children's boxes, from their parts' (children 2j and 2j + 1 overwrite no node still
  // to be read).
  for (uint32_t j = level; j-- > 0;) {
    for (uint32_t side = 0; side < 2; ++side) {
      double lo[3], hi[3];
      clearBox<D>(lo, hi);
      for (uint32_t t = j * chunks; t < (j + 1) * chunks; ++t) {
        for (int a = 0; a < D; ++a) {
          lo[a] = std::min(lo[a], part[t].lo[side][a]);
          hi[a] = std::max(hi[a], part[t].hi[side][a]);
        }
      }
      PartSplit<D>& child = split[2 * j + side];
      for (int a = 0; a < D; ++a) {
        child.lo[a] = lo[a];
        child.hi[a] = hi[a];
      }
    }
  }
}

// The tree and the snapshot in its leaf order: the levels with fewer nodes than workers split
// among parts, then each subtree below them split in a part of its own; once every subtree's
// points are back in the build's points (the snapshot array, placed next, was the other
// buffer), the leaves placed in parts, and the inner boxes. Each subtree's keys lie at its
// first place, kKeySpare apart, so that a narrow selection's overrun stays clear of the next:
// the last ones run into the grid's slab bounds behind the keys, which the tree does not use.
template <int D, class V>
void buildTreeInParts(NeighborSearch<D>& s, const FlockRecord<D, V>& f, const StepParts<D>& sp) {
  static_assert(kKeySpare * sizeof(uint64_t) >= 8 * sizeof(uint32_t), "a narrow overrun");
  TreeNode<D>* nodes = s.mem.nodes;
  TreePoint<D>* from = s.mem.points;
  TreePoint<D>* to = reinterpret_cast<TreePoint<D>*>(s.mem.snap);
  nodes[1].begin = 0;
  nodes[1].end = s.inTree;
  PartSplit<D> split[kMaxWorkers];
  for (int a = 0; a < D; ++a) {
    split[0].lo[a] = sp.lo[a];
    split[0].hi[a] = sp.hi[a];
  }
  uint32_t level = 1;
  for (; level < static_cast<uint32_t>(sp.workers) && level < s.firstLeaf; level *= 2) {
    splitLevelInParts(s, level, from, to, sp, split);
    std::swap(from, to);
  }
  runParts(sp.runner, level, [&](uint32_t p) {
    const TreeNode<D>& node = nodes[level + p];
    const TreePoint<D>* at =
        splitSubtree(s, level + p, from, to, s.mem.splitKeys + node.begin + kKeySpare * p);
    if (at != s.mem.points) std::copy(at + node.begin, at + node.end, s.mem.points + node.begin);
  });
  runParts(sp.runner, sp.parts, [&](uint32_t p) {
    placeLeaves(s, f, s.firstLeaf + partBegin(p, sp.parts, s.firstLeaf),
                s.firstLeaf + partBegin(p + 1, sp.parts, s.firstLeaf), s.inTree);
  });
  innerBoxes(s);
}

// ---- The grid ---------------------------------------------------------------------------

// The grid's cells fall into buckets of consecutive cells, one bucket a part.
struct CellBuckets {
  uint32_t count;
  uint32_t total;  // cells
  uint32_t of(uint32_t cell) const { return static_cast<uint32_t>(uint64_t{cell} * count / total); }
  uint32_t firstCell(uint32_t b) const {
    return static_cast<uint32_t>((uint64_t{b} * total + count - 1) / count);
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

// countGrid in parts: each part's points' cells, slab bounds and bucket counts; each bucket's
// points in index order (through the keys' memory), its cells' counts and starts; the
// crowding summed bucket by bucket, exactly while it stays below 2^53 (some 9e7 boids).
template <int D>
double countGridInParts(NeighborSearch<D>& s, const StepParts<D>& sp, CellBuckets& cells,
                        uint32_t (&bucketStart)[partsOf(kMaxWorkers) + 1]) {
  GridShape<D>& g = s.shape;
  g.total = 1;
  size_t slabs = 0;
  for (int a = 0; a < D; ++a) {
    g.total *= static_cast<uint32_t>(g.cells[a]);
    slabs += static_cast<size_t>(g.cells[a]);
  }
  const uint32_t parts = sp.parts;
  const uint32_t n = s.inTree;
  cells = {std::min(parts, g.total), g.total};
  const bool ownSlabs = parts == 1 || slabs <= sp.room;
  PartScratch* part = sp.part;
  const TreePoint<D>* points = s.mem.points;
  runParts(sp.runner, parts, [&](uint32_t p) {
    uint32_t* count = part[p].count;
    std::fill(count, count + cells.count, 0u);
    double* below[D];
    double* above[D];
    if (ownSlabs) slabsOf(g, parts == 1 ? s.mem.slabs : sp.slabs + 2 * p * sp.room, below, above);
    for (uint32_t k = partBegin(p, parts, n); k < partBegin(p + 1, parts, n); ++k) {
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
  // Each part's first place in each bucket, the parts in order.
  uint32_t at = 0;
  for (uint32_t b = 0; b < cells.count; ++b) {
    bucketStart[b] = at;
    for (uint32_t p = 0; p < parts; ++p) {
      const uint32_t c = part[p].count[b];
      part[p].count[b] = at;
      at += c;
    }
  }
  bucketStart[cells.count] = at;
  auto* byBucket = reinterpret_cast<uint32_t*>(s.mem.splitKeys);
  if (parts > 1) {
    runParts(sp.runner, parts, [&](uint32_t p) {
      uint32_t* next = part[p].count;
      for (uint32_t k = partBegin(p, parts, n); k < partBegin(p + 1, parts, n); ++k) {
        byBucket[next[cells.of(s.mem.cellOf[k])]++] = k;
      }
    });
  }
  uint32_t* start = s.mem.cellStart;
  runParts(sp.runner, cells.count, [&](uint32_t b) {
    const uint32_t first = cells.firstCell(b);
    const uint32_t last = cells.firstCell(b + 1);
    std::fill(start + first, start + last, 0u);
    for (uint32_t j = bucketStart[b]; j < bucketStart[b + 1]; ++j) {
      ++start[s.mem.cellOf[parts > 1 ? byBucket[j] : j]];
    }
    double crowding = 0.0;
    uint32_t place = bucketStart[b];
    for (uint32_t id = first; id < last; ++id) {
      const uint32_t c = start[id];
      crowding += static_cast<double>(c) * static_cast<double>(c);
      start[id] = place;
      place += c;
    }
    part[b].crowding = crowding;
  });
  start[g.total] = n;
  double crowding = 0.0;
  for (uint32_t b = 0; b < cells.count; ++b) crowding += part[b].crowding;
  return crowding;
}

// placeGrid in parts: the grid's shape over the gathered box, the count, then each bucket's
// boids put at their places in index order, the places filled and the starts moved back.
template <int D, class V>
bool placeGridInParts(NeighborSearch<D>& s, const FlockRecord<D, V>& f, NeighborMethod method,
                      const StepParts<D>& sp) {
  if (!gridMayServe(s, method)) return false;
  for (int a = 0; a < D; ++a) s.shape.lo[a] = sp.lo[a];
  if (!shapeGridOver(s, sp.hi) || !sampleAllowsGrid(s, method)) return false;
  CellBuckets cells{};
  uint32_t bucketStart[partsOf(kMaxWorkers) + 1];
  s.crowding = countGridInParts(s, sp, cells, bucketStart);
  if (!gridServes(s, method)) return false;
  const auto* byBucket = reinterpret_cast<const uint32_t*>(s.mem.splitKeys);
  uint32_t* start = s.mem.cellStart;
  const bool sorted = sp.parts > 1;
  runParts(sp.runner, cells.count, [&](uint32_t b) {
    const uint32_t firstCell = cells.firstCell(b);
    const uint32_t lastCell = cells.firstCell(b + 1);
    for (uint32_t j = bucketStart[b]; j < bucketStart[b + 1]; ++j) {
      const uint32_t k = sorted ? byBucket[j] : j;
      s.mem.order[start[s.mem.cellOf[k]]++] = s.mem.points[k].index;
    }
    placeCells(s, f, bucketStart[b], bucketStart[b + 1]);
    // Each start has moved up to the next cell's.
    for (uint32_t id = lastCell; id-- > firstCell + 1;) start[id] = start[id - 1];
    if (firstCell < lastCell) start[firstCell] = bucketStart[b];
  });
  s.grid = true;
  return true;
}

// buildSearch in parts.
template <int D, class V>
void buildSearchInParts(NeighborSearch<D>& s, const FlockRecord<D, V>& f, NeighborMethod method,
                        const StepParts<D>& sp) {
  if (placeGridInParts(s, f, method, sp)) return;
  s.firstLeaf = treeLeaves(s.inTree);
  buildTreeInParts(s, f, sp);
}

}  // namespace detail
}  // namespace flock
