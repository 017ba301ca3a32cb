// One time step of a flock: the centre, the snapshot, then per boid the five steering terms,
// the mix with the old heading, the speed clamp and the move. Allocates nothing.
#pragma once

#include <cmath>
#include <cstdint>
#include <type_traits>

#include "neighbor_four.hpp"
#include "neighbor_search.hpp"
#include "neighborhood.hpp"
#include "parallel_search.hpp"
#include "ranges.hpp"
#include "records.hpp"

namespace flock {

namespace detail {

template <class T>
T wallPushOf(T lookAhead, T heading, double first, double second) {
  return choose(lookAhead < first, absOf(heading),
                choose(lookAhead > second, negativeAbsOf(heading), T(0.0)));
}

template <class T>
T clampSpeedOf(T v, double minspeed, double maxspeed) {
  return choose(both(minspeed <= v, v <= maxspeed), v,
                choose(v > maxspeed, T(maxspeed), T(minspeed)));
}

// One boid's move, or one per lane: the steering terms, the mix with the old heading, the
// speed clamp and the move. P and H are its prevPos and prevDir, s its boidSpeed; gives its
// new dir and speed, and moves pos.
template <int D, class V, class T>
void moveOf(const FlockRecord<D, V>& f, const T (&P)[D], const T (&H)[D], T s,
            const RulesResult<D, T>& nb, double moveScale, T (&dir)[D], T& speed, T (&pos)[D]) {
  T centerVec[D];
  T attractVec[D];
  for (int a = 0; a < D; ++a) {
    centerVec[a] = f.centerPt[a] - P[a];
    attractVec[a] = f.attractpt[a] - P[a];
  }
  const auto all = everyLane(s);
  normalizeWhere<V>(all, centerVec);
  normalizeWhere<V>(all, attractVec);

  for (int a = 0; a < D; ++a) {
    const T heading = H[a];
    const T lookAhead = (heading * s) * f.edgedist + P[a];
    const T wallVec =
        wallPushOf(lookAhead, heading, lowerBound(f.flyrect, a), upperBound(f.flyrect, a));
    const T steer =
        (((centerVec[a] * f.center + attractVec[a] * f.attract) + nb.matchVec[a] * f.match) +
         nb.avoidVec[a] * f.avoid) +
        wallVec * f.repel;
    dir[a] = steer / f.inertia + heading * f.inertia;
  }
  normalizeWhere<V>(all, dir);

  speed = clampSpeedOf(nb.candidateSpeed, f.minspeed, f.maxspeed);
  for (int a = 0; a < D; ++a) pos[a] = (speed * dir[a]) * moveScale + pos[a];
}

}  // namespace detail

// Walls push back along an axis whose look-ahead lies beyond a bound: strict comparisons,
// the first bound wins, and a NaN look-ahead gets no push.
inline double wallPush(double lookAhead, double heading, double first, double second) {
  return detail::wallPushOf(lookAhead, heading, first, second);
}

// In range keeps the value; above maxspeed gives maxspeed; anything else (NaN too) minspeed.
inline double clampSpeed(double v, double minspeed, double maxspeed) {
  return detail::clampSpeedOf(v, minspeed, maxspeed);
}

// One boid's move from its neighbourhood. P and H are its prevPos and prevDir (from the
// records or from the search's copy of them).
template <int D, class V>
void moveBoid(const FlockRecord<D, V>& f, BoidRecord<D, V>& b, const double (&P)[D],
              const double (&H)[D], const Neighborhood<D>& nb, double moveScale) {
  detail::RulesResult<D, double> r;
  for (int a = 0; a < D; ++a) {
    r.matchVec[a] = nb.matchVec[a];
    r.avoidVec[a] = nb.avoidVec[a];
  }
  r.candidateSpeed = static_cast<double>(nb.candidateSpeed);
  detail::moveOf(f, P, H, b.boidSpeed, r, moveScale, b.dir, b.boidSpeed, b.pos);
}

#if defined(FLOCK_HAVE_SSE2)
namespace detail {

// The one-boid rules and move of the boid at place k, its slots found. Never inlined into the
// step of four: which of two NaNs an operation passes on follows the code the compiler makes,
// and this must be the code every one-boid step runs.
template <int D, class V>
FLOCK_NOINLINE void stepOneAgain(FlockRecord<D, V>& f, const NeighborSearch<D>& s, uint32_t k,
                                 const uint32_t (&slotRank)[kMaxNeighbors], double moveScale) {
  const Neighborhood<D> one = orderedRules(f, s, s.mem.order[k], slotRank);
  moveBoid(f, f.boids[s.mem.order[k]], s.mem.snap[k].pos, s.mem.snap[k].dir, one, moveScale);
}

#if defined(FLOCK_HAVE_AVX2)
// Each lane's slots as writeSlots leaves them and the places of the boids they name, and the
// slots' distances four lanes wide as the records hold them (the sentinel where empty, where
// the bests hold +inf): a lane whose used slots are all filled straight from its keys, any
// other through keepSlots.
template <int D, class V>
FLOCK_INLINE void keepFourSlots(FlockRecord<D, V>& f, const NeighborSearch<D>& s,
                                const BestFour& best, BoidRecord<D, V>* const (&b)[kLanes],
                                uint32_t (&slotRank)[kLanes][kMaxNeighbors],
                                WideLanes4 (&dist)[kMaxNeighbors]) {
  const int n = best.n;
  for (uint32_t l = 0; l < kLanes; ++l) {
    if (!(best.d[n - 1][l] < INFINITY)) {
      keepSlots(f, s, static_cast<int32_t>(b[l] - f.boids), laneBest(best, l), slotRank[l]);
      continue;
    }
    for (int k = 0; k < n; ++k) {
      const auto key = static_cast<uint64_t>(best.key[k][l]);
      b[l]->nbrIndex[k] = static_cast<typename V::Index>(static_cast<int32_t>(key >> 32));
      b[l]->nbrDistSq[k] = best.d[k][l];
      slotRank[l][k] = static_cast<uint32_t>(key);
    }
  }
  const Four sentinel = fourOf(kNeighborSentinel);
  for (int k = 0; k < n; ++k) dist[k] = WideLanes4(lesser(best.d[k], sentinel));
}
#endif

// The boids at places k … k + 3 of the search's order, one per lane: each one's search, then
// the rules and the move of all four together.
template <int D, class V, class L>
FLOCK_INLINE void stepFourAt(FlockRecord<D, V>& f, const NeighborSearch<D>& s, uint32_t k,
                             double moveScale) {
  static_assert(sizeof(SnapPoint<D>) == 2 * D * sizeof(double), "a row of 2D values");
  const SnapPoint<D>* snap = s.mem.snap;
  auto rowOf = [snap](uint32_t place) { return reinterpret_cast<const double*>(snap + place); };
  BoidRecord<D, V>* b[kLanes];
  uint32_t slotRank[kLanes][kMaxNeighbors];
  L dist[kMaxNeighbors];
  for (uint32_t l = 0; l < kLanes; ++l) b[l] = f.boids + s.mem.order[k + l];
  bool searched = false;
#if defined(FLOCK_HAVE_AVX2)
  constexpr bool kFour = std::is_same_v<L, WideLanes4>;
  // Only at AVX2 (searchesFour), so only the AVX2 walks are built into the plug-ins.
  if constexpr (kFour) {
    if (searchesFour(s.simd) && (s.tree || s.grid) && k + kLanes <= s.inTree) {
      FourSearch<D> q = fourSearch(f, s, k);
      if (s.tree) {
        searchTreeFourAvx2(q);
        searched = true;
      } else {
        searched = searchGridFourAvx2(q);
      }
      if (searched) keepFourSlots(f, s, q.best, b, slotRank, dist);
    }
  }
#else
  constexpr bool kFour = false;
#endif
  auto gather = [](auto&& value) {  // value(l): lane l's
#if defined(FLOCK_HAVE_FOUR)
    if constexpr (std::is_same_v<L, WideLanes4>) {
      return wideLanesOf(value(0), value(1), value(2), value(3));
    } else
#endif
    {
      return lanesOf(value(0), value(1), value(2), value(3));
    }
  };
  auto distOf = [&b, &gather](int slot) {
    return gather([&](uint32_t l) { return b[l]->nbrDistSq[slot]; });
  };
  if (!searched) {
    for (uint32_t l = 0; l < kLanes; ++l) orderedNeighbors(f, s, s.mem.order[k + l], slotRank[l]);
    if constexpr (kFour) {
      for (int slot = 0; slot < f.neighbors && slot < kMaxNeighbors; ++slot) {
        dist[slot] = distOf(slot);
      }
    }
  }
  // A row of the snapshot is a point's position, then its heading.
  auto rowsAt = [&rowOf](auto&& place, L (&pos)[D], L (&dir)[D]) {  // place(l): lane l's
    const double* const row[kLanes] = {rowOf(place(0)), rowOf(place(1)), rowOf(place(2)),
                                       rowOf(place(3))};
    lanesOfRows(row, pos, dir);
  };
  L P[D];
  L H[D];
  rowsAt([k](uint32_t l) { return k + l; }, P, H);
  const L s0 = gather([&](uint32_t l) { return b[l]->boidSpeed; });
  const RulesResult<D, L> nb = localRulesOf(f, P, H, s0, [&](int slot) {
    SlotLanes<D, L> m;
    // At AVX2 the distances are at hand; the SSE2 step reads them back from the records.
    if constexpr (kFour) {
      m.d = dist[slot];
    } else {
      m.d = distOf(slot);
    }
    rowsAt([&](uint32_t l) { return slotRank[l][slot]; }, m.pos, m.dir);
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
      stepOneAgain(f, s, k + l, slotRank[l], moveScale);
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
  stepFourAt<D, V, Lanes4>(f, s, k, moveScale);
}

#if defined(FLOCK_HAVE_AVX2)
template <int D, class V>
FLOCK_TARGET_AVX2 FLOCK_FLATTEN void stepFourAvx2(FlockRecord<D, V>& f,
                                                  const NeighborSearch<D>& s, uint32_t k,
                                                  double moveScale) {
  stepFourAt<D, V, WideLanes4>(f, s, k, moveScale);
}
#endif

template <int D, class V>
void stepFour(FlockRecord<D, V>& f, const NeighborSearch<D>& s, uint32_t k, double moveScale) {
#if defined(FLOCK_HAVE_AVX2)
  if (s.simd == Simd::avx2) return stepFourAvx2(f, s, k, moveScale);
#endif
  stepFourSse2(f, s, k, moveScale);
}

}  // namespace detail
#endif

namespace detail {

// The moves of the boids at places begin … end - 1 of the search's order (with no search, of
// indices begin … end - 1), begin a multiple of kLanes. Each boid's step reads only the
// snapshot, the centre and its own speed, and writes only its own fields, so the order of the
// boids changes nothing. Inlined, so that the step of one thread keeps the code it had.
template <int D, class V>
FLOCK_INLINE void moveBoids(FlockRecord<D, V>& f, const NeighborSearch<D>& search, uint32_t begin,
                            uint32_t end, double moveScale) {
  BoidRecord<D, V>* boids = f.boids;
  auto stepOne = [&f, &search, boids, moveScale](int32_t j) {
    Neighborhood<D> nb{};  // neighbors <= 0: no matching, no separation, candidate speed 0
    if (f.neighbors >= 1) nb = neighborhood(f, search, j);
    BoidRecord<D, V>& b = boids[j];
    if (detail::ordered(search)) {
      const detail::SnapPoint<D>& own = search.mem.snap[search.mem.rankOf[j]];
      moveBoid(f, b, own.pos, own.dir, nb, moveScale);
    } else {
      moveBoid(f, b, b.prevPos, b.prevDir, nb, moveScale);
    }
  };
#if defined(FLOCK_HAVE_SSE2)
  // With a search (so neighbors >= 1), four boids of its order at a time.
  if (search.simd != Simd::scalar) {
    forEachBoidIn<detail::kLanes>(
        search, f, begin, end, stepOne,
        [&f, &search, moveScale](uint32_t k) { detail::stepFour(f, search, k, moveScale); });
    return;
  }
#endif
  forEachBoidIn(search, f, begin, end, stepOne, [](uint32_t) {});
}

// The sum of x[0] … x[count - 1] in turn, as the step of one thread adds its positions up
// (x86's addition, the sum its first operand): where a NaN meets another, the sum's is kept.
// Which NaN an addition passes on follows the code the compiler makes, so an axis whose sum
// comes out NaN is added again this way.
inline double sumKeepingNaN(const double* x, uint32_t count) {
  double sum = 0.0;
  for (uint32_t i = 0; i < count; ++i) sum = std::isnan(sum) ? sum : sum + x[i];
  return sum;
}

// The step in parts on the host's workers: the snapshot with each boid's prevPos kept for the
// centre and its position gathered for the search, in parts of the boids; the centre; the
// search built in parts (parallel_search.hpp); the moves in parts of the search's order.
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
  const TreeMemory<D> mem = treeMemory(f);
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
    const TreeMemory<D>& mem;
    static void run(void* ctx) {
      const Centre& c = *static_cast<const Centre*>(ctx);
      const auto count = static_cast<uint32_t>(c.f.number);
      double sum[D] = {};
      for (uint32_t i = 0; i < count; ++i) {
        for (int a = 0; a < D; ++a) sum[a] = sum[a] + c.mem.column[a][i];
      }
      for (int a = 0; a < D; ++a) {
        if (std::isnan(sum[a])) sum[a] = sumKeepingNaN(c.mem.column[a], count);
        c.f.centerPt[a] = sum[a] / static_cast<double>(count);
      }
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

  detail::moveBoids(f, search, 0, static_cast<uint32_t>(number), f.speed / 100.0);
}

// The same on the host's workers (ranges.hpp), when it lends a run function and the flock has
// boids enough for two of several; the same flock to the bit for any number of workers.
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
