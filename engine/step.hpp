// One time step of a flock, its data going one way: the snapshot (and the centre), the search
// over the snapshot, then per boid the rules of its neighbours and its move. Allocates nothing.
#pragma once

#include <cmath>
#include <cstdint>

#include "records.hpp"
#include "rules.hpp"
#include "scan.hpp"
#include "search/search.hpp"
#include "simd/lanes.hpp"

namespace flock {

namespace detail {

// One addition of the centre's sum. A sum that is NaN stays the NaN it is: which of two NaNs an
// addition passes on follows the order the compiler gives its operands, and the centre's bits
// must not.
inline double addKeepingNaN(double sum, double x) {
  return std::isnan(sum) ? sum : sum + x;
}

// The rules of boid j once its slots are found, the neighbours read from the search's copy of
// the snapshot at the places slotPlace.
template <int D, class V>
Neighborhood<D> orderedRules(const FlockRecord<D, V>& f, const NeighborSearch<D>& s, int32_t j,
                             const uint32_t (&slotPlace)[kMaxNeighbors]) {
  const BoidRecord<D, V>& bj = f.boids[j];
  const SnapPoint<D>* snap = s.mem.snap;
  const SnapPoint<D>& own = snap[s.mem.placeOf[j]];
  return neighborRulesFrom(f, own.pos, own.dir, bj.boidSpeed, bj.nbrDistSq,
                           [snap, &slotPlace](int k) -> SnapshotRef<D> {
                             const SnapPoint<D>& m = snap[slotPlace[k]];
                             return {m.pos, m.dir};
                           });
}

}  // namespace detail

// Boid j's neighbourhood: its slots by the step's search, then the rules of the neighbours,
// read from the search's copy of the snapshot where it has one.
template <int D, class V>
FLOCK_INLINE Neighborhood<D> neighborhood(FlockRecord<D, V>& f, const NeighborSearch<D>& s,
                                          int32_t j) {
  if (!detail::ordered(s)) {
    findNeighbors(f, j);
    return localRules(f, j);
  }
  uint32_t slotPlace[kMaxNeighbors];
  detail::findSlots(f, s, j, slotPlace);
  return detail::orderedRules(f, s, j, slotPlace);
}

namespace detail {

// The one-boid rules and move of the boid at place k, its slots found. Never inlined into the
// step of four: which of two NaNs an operation passes on follows the code the compiler makes,
// and this must be the code every one-boid step runs.
template <int D, class V>
FLOCK_NOINLINE void stepOneAgain(FlockRecord<D, V>& f, const NeighborSearch<D>& s, uint32_t k,
                                 const uint32_t (&slotPlace)[kMaxNeighbors], double moveScale) {
  const Neighborhood<D> one = orderedRules(f, s, s.mem.order[k], slotPlace);
  moveBoid(f, f.boids[s.mem.order[k]], s.mem.snap[k].pos, s.mem.snap[k].dir, one, moveScale);
}

// The boids at places k … k + 3 of the search's order, one per lane of width W: their slots
// (searched side by side where W does that, else one by one), then the rules and the move of
// all four together.
template <Simd W, int D, class V>
FLOCK_INLINE void stepFourAt(FlockRecord<D, V>& f, const NeighborSearch<D>& s, uint32_t k,
                             double moveScale) {
  using L = Lanes<W>;
  static_assert(sizeof(SnapPoint<D>) == 2 * D * sizeof(double), "a row of 2D values");
  const SnapPoint<D>* snap = s.mem.snap;
  auto rowOf = [snap](uint32_t place) { return reinterpret_cast<const double*>(snap + place); };
  BoidRecord<D, V>* b[kLanes];
  uint32_t slotPlace[kLanes][kMaxNeighbors];
  L dist[kMaxNeighbors];
  for (uint32_t l = 0; l < kLanes; ++l) b[l] = f.boids + s.mem.order[k + l];
  bool searched = false;
  if constexpr (kSearchesFour<W>) searched = findFourSlots<W>(f, s, k, b, slotPlace, dist);
  auto distOf = [&b](int slot) {  // lane l's: b[l]'s
    return [&b, slot](uint32_t l) { return b[l]->nbrDistSq[slot]; };
  };
  if (!searched) {
    for (uint32_t l = 0; l < kLanes; ++l) findSlots(f, s, s.mem.order[k + l], slotPlace[l]);
    if constexpr (kSearchesFour<W>) {
      for (int slot = 0; slot < f.neighbors && slot < kMaxNeighbors; ++slot) {
        dist[slot] = gatherLanes<L>(distOf(slot));
      }
    }
  }
  // A row of the snapshot is a point's position, then its heading.
  auto rowsAt = [&rowOf](auto&& place, L(&pos)[D], L(&dir)[D]) {  // place(l): lane l's
    const double* const row[kLanes] = {rowOf(place(0)), rowOf(place(1)), rowOf(place(2)),
                                       rowOf(place(3))};
    lanesOfRows(row, pos, dir);
  };
  L P[D];
  L H[D];
  rowsAt([k](uint32_t l) { return k + l; }, P, H);
  const L s0 = gatherLanes<L>([&b](uint32_t l) { return b[l]->boidSpeed; });
  const Neighborhood<D, L> nb = neighborRules(f, P, H, s0, [&](int slot) {
    Slot<D, L> m;
    // Searched side by side, the distances are at hand; else they are read back from the
    // records.
    if constexpr (kSearchesFour<W>) {
      m.d = dist[slot];
    } else {
      m.d = gatherLanes<L>(distOf(slot));
    }
    rowsAt([&](uint32_t l) { return slotPlace[l][slot]; }, m.pos, m.dir);
    return m;
  });
  // The own snapshot position is a copy of pos, so the move starts from it.
  L dir[D];
  L speed;
  L pos[D];
  for (int a = 0; a < D; ++a) pos[a] = P[a];
  moveOf(f, P, H, s0, nb, moveScale, dir, speed, pos);
  // Which of two NaNs an operation passes on is the compiler's choice in the one-boid code, so
  // a boid whose results hold a NaN takes that code again (it reads nothing this wrote).
  auto nan = isNaN(speed);
  for (int a = 0; a < D; ++a) nan = either(nan, either(isNaN(dir[a]), isNaN(pos[a])));
  const uint32_t again = laneBits(nan);
  double out[2 * D + 1][kLanes];
  for (int a = 0; a < D; ++a) {
    storeLanes(dir[a], out[a]);
    storeLanes(pos[a], out[D + a]);
  }
  storeLanes(speed, out[2 * D]);
  for (uint32_t l = 0; l < kLanes; ++l) {
    if (again & (1u << l)) {
      stepOneAgain(f, s, k + l, slotPlace[l], moveScale);
      continue;
    }
    for (int a = 0; a < D; ++a) {
      b[l]->dir[a] = out[a][l];
      b[l]->pos[a] = out[D + a][l];
    }
    b[l]->boidSpeed = out[2 * D][l];
  }
}

// The step of four compiled at each width, everything it calls inlined into it: at AVX2 the
// rules and the move in one register of four lanes.
template <int D, class V>
FLOCK_FLATTEN void stepFourSse2(FlockRecord<D, V>& f, const NeighborSearch<D>& s, uint32_t k,
                                double moveScale) {
  stepFourAt<Simd::sse2>(f, s, k, moveScale);
}

template <int D, class V>
FLOCK_TARGET_AVX2 FLOCK_FLATTEN void stepFourAvx2(FlockRecord<D, V>& f, const NeighborSearch<D>& s,
                                                  uint32_t k, double moveScale) {
  stepFourAt<Simd::avx2>(f, s, k, moveScale);
}

template <int D, class V>
void stepFour(FlockRecord<D, V>& f, const NeighborSearch<D>& s, uint32_t k, double moveScale) {
  if constexpr (kBuilt<Simd::avx2>) {
    if (s.simd == Simd::avx2) return stepFourAvx2(f, s, k, moveScale);
  }
  if constexpr (kBuilt<Simd::sse2>) stepFourSse2(f, s, k, moveScale);
}

// Calls visit(j) once for every boid of the places (or, with no search, the indices) begin …
// end - 1: in the search's order when it has one, so that what one boid's step reads is still
// in cache for the next (its record, out of memory order, is fetched a few boids ahead), else
// in index order. With a group size G above 1 and a search, visitGroup(k) takes the G boids at
// places k … k + G - 1 while G are left (begin a multiple of G), and visit the rest.
template <uint32_t G = 1, int D, class V, class Visit, class VisitGroup>
void forEachBoidIn(const NeighborSearch<D>& s, const FlockRecord<D, V>& f, uint32_t begin,
                   uint32_t end, Visit&& visit, VisitGroup&& visitGroup) {
  if (!ordered(s)) {
    for (auto j = static_cast<int32_t>(begin); j < static_cast<int32_t>(end); ++j) visit(j);
    return;
  }
  constexpr uint32_t kAhead = 8;
  const uint32_t n = end;
  uint32_t k = begin;
  if constexpr (G > 1) {
    for (; k + G <= n; k += G) {
      for (uint32_t l = k + kAhead; l < k + kAhead + G && l < n; ++l) {
        prefetchForWrite(f.boids + s.mem.order[l]);
      }
      visitGroup(k);
    }
  }
  for (; k < n; ++k) {
    if (k + kAhead < n) prefetchForWrite(f.boids + s.mem.order[k + kAhead]);
    visit(s.mem.order[k]);
  }
}

// The same for every boid.
template <uint32_t G = 1, int D, class V, class Visit, class VisitGroup>
void forEachBoid(const NeighborSearch<D>& s, const FlockRecord<D, V>& f, Visit&& visit,
                 VisitGroup&& visitGroup) {
  forEachBoidIn<G>(s, f, 0, static_cast<uint32_t>(f.number), visit, visitGroup);
}

template <int D, class V, class Visit>
void forEachBoid(const NeighborSearch<D>& s, const FlockRecord<D, V>& f, Visit&& visit) {
  forEachBoid(s, f, visit, [](uint32_t) {});
}

// The moves of the boids at places begin … end - 1 of the search's order (with no search, of
// indices begin … end - 1), begin a multiple of kLanes. Each boid's step reads only the
// snapshot, the centre and its own speed, and writes only its own fields, so the order of the
// boids changes nothing. Inlined, so that the step of one thread keeps the code it had.
template <int D, class V>
FLOCK_INLINE void moveBoids(FlockRecord<D, V>& f, const NeighborSearch<D>& search, uint32_t begin,
                            uint32_t end, double moveScale) {
  BoidRecord<D, V>* boids = f.boids;
  auto stepOne = [&f, &search, boids, moveScale](int32_t j) {
    Neighborhood<D> nb{};  // neighbors below 1: no neighbours
    if (f.neighbors >= 1) nb = neighborhood(f, search, j);
    BoidRecord<D, V>& b = boids[j];
    if (detail::ordered(search)) {
      const detail::SnapPoint<D>& own = search.mem.snap[search.mem.placeOf[j]];
      moveBoid(f, b, own.pos, own.dir, nb, moveScale);
    } else {
      moveBoid(f, b, b.prevPos, b.prevDir, nb, moveScale);
    }
  };
  // With a search (so neighbors >= 1), four boids of its order at a time.
  if (search.simd != Simd::scalar) {
    forEachBoidIn<detail::kLanes>(
        search, f, begin, end, stepOne,
        [&f, &search, moveScale](uint32_t k) { detail::stepFour(f, search, k, moveScale); });
    return;
  }
  forEachBoidIn(search, f, begin, end, stepOne, [](uint32_t) {});
}

// The step in parts on the host's workers: the snapshot with each boid's prevPos kept for the
// centre and its position gathered for the search, in parts of the boids; the centre; the
// search built in parts (search/parallel.hpp); the moves in parts of the search's order.
//
// The centre is the one sum of the positions in index order, each addition rounded, which no
// other order gives to the bit: it stays one chain, over the copies the snapshot left in the
// search's columns (D additions a boid). On several workers it runs beside the build's first
// pass, which reads other memory; on one, on the caller's thread before the build.
template <int D, class V>
void stepInParts(FlockRecord<D, V>& f, NeighborMethod method, Simd simd,
                 const RangeRunner& runner) {
  PartScratch single;
  StepParts<D> sp = stepParts(f, runner, single);
  const auto n = static_cast<uint32_t>(f.number);
  BoidRecord<D, V>* boids = f.boids;
  NeighborSearch<D> search = beginSearch(f, method, simd);
  const SearchMemory<D> mem = searchMemory(f);
  const bool gathering = search.gathering;
  runParts(runner, sp.parts, [&](uint32_t p) {
    PartScratch& part = sp.part[p];
    part.nonFinite = false;
    clearBox<D>(part.lo, part.hi);
    for (uint32_t i = partBegin(p, sp.parts, n); i < partBegin(p + 1, sp.parts, n); ++i) {
      BoidRecord<D, V>& b = boids[i];
      for (int a = 0; a < D; ++a) {
        mem.column[a][i] = b.prevPos[a];
        b.prevPos[a] = b.pos[a];
        b.prevDir[a] = b.dir[a];
      }
      if (gathering) gatherAt(search, i, b.prevPos, part);
    }
  });
  struct Centre {
    FlockRecord<D, V>& f;
    const SearchMemory<D>& mem;
    static void run(void* ctx) {
      const Centre& c = *static_cast<const Centre*>(ctx);
      const auto count = static_cast<uint32_t>(c.f.number);
      double sum[D] = {};
      for (uint32_t i = 0; i < count; ++i) {
        for (int a = 0; a < D; ++a) sum[a] = addKeepingNaN(sum[a], c.mem.column[a][i]);
      }
      for (int a = 0; a < D; ++a) c.f.centerPt[a] = sum[a] / static_cast<double>(count);
    }
  } centre{f, mem};
  sp.beside = {&Centre::run, &centre};
  if (sp.parts == 1) runBeside(sp);
  if (gathering) finishGather(search, f, sp);
  finishSearchWith(search, f, method,
                   [&sp](NeighborSearch<D>& s, const FlockRecord<D, V>& flock, NeighborMethod m) {
                     buildSearchInParts(s, flock, m, sp);
                   });
  runBeside(sp);
  const double moveScale = f.speed / 100.0;
  const bool ordered = detail::ordered(search);
  runParts(runner, sp.parts, [&](uint32_t p) {
    if (ordered) {
      moveBoids(f, search, groupedBegin(p, sp.parts, n, kLanes),
                groupedBegin(p + 1, sp.parts, n, kLanes), moveScale);
    } else {
      moveBoids(f, search, partBegin(p, sp.parts, n), partBegin(p + 1, sp.parts, n), moveScale);
    }
  });
}

}  // namespace detail

// One step, with the neighbour search of `method` at the vector width `simd`; every method and
// width gives the same flock.
template <int D, class V>
void flockStepWith(FlockRecord<D, V>& f, NeighborMethod method, Simd simd = Simd::best) {
  if (flockEmpty(f)) return;
  const int32_t number = f.number;
  BoidRecord<D, V>* boids = f.boids;

  // The snapshot, in one pass: the centre (taken before the snapshot, so it trails the
  // positions by one step), the snapshot itself, and each boid gathered for the search.
  NeighborSearch<D> search = detail::beginSearch(f, method, simd);
  const bool gathering = search.gathering;
  double sum[D] = {};
  for (int32_t i = 0; i < number; ++i) {
    BoidRecord<D, V>& b = boids[i];
    for (int a = 0; a < D; ++a) {
      sum[a] = detail::addKeepingNaN(sum[a], b.prevPos[a]);
      b.prevPos[a] = b.pos[a];
      b.prevDir[a] = b.dir[a];
    }
    if (gathering) detail::gatherBoid(search, i, b.prevPos);
  }
  for (int a = 0; a < D; ++a) f.centerPt[a] = sum[a] / static_cast<double>(number);

  // The search over the snapshot.
  detail::finishSearch(search, f, method);

  // Per boid its slots, the rules and the move.
  detail::moveBoids(f, search, 0, static_cast<uint32_t>(number), f.speed / 100.0);
}

// The same on the host's workers (search/ranges.hpp), when it lends a run function and the flock
// has boids enough for two of several; the same flock to the bit for any number of workers.
template <int D, class V>
void flockStepWith(FlockRecord<D, V>& f, NeighborMethod method, Simd simd,
                   const RangeRunner& runner) {
  if (runner.run == nullptr || flockEmpty(f) ||
      (runner.workers > 1 && detail::stepWorkers(runner, f.number, f.workers) == 1)) {
    return flockStepWith(f, method, simd);
  }
  detail::stepInParts(f, method, simd, runner);
}

// The grid for even flocks, the tree for others, the scan for the smallest (by size).
template <int D, class V>
void flockStep(FlockRecord<D, V>& f) {
  flockStepWith(f, NeighborMethod::bySize);
}

template <int D, class V>
void flockStep(FlockRecord<D, V>& f, const RangeRunner& runner) {
  flockStepWith(f, NeighborMethod::bySize, Simd::best, runner);
}

}  // namespace flock
