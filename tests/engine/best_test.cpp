// One boid's best candidates and the distances four at a time, below the searches that use
// them: the slots against a sort over every order of offers, ties included, and every width
// of the lanes against squaredDistance.
#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <utility>
#include <vector>

#include "engine_support.hpp"

namespace flocktest {
namespace {

using flock::Simd;
using flock::detail::NeighborBest;
using Candidate = std::pair<double, int32_t>;  // distance, index: the scan's order

// Offers the candidates in the given order as a search does, only those the limit lets in.
NeighborBest offered(const std::vector<Candidate>& order, int slots) {
  NeighborBest best(slots);
  for (const auto& [d, i] : order) {
    if (d <= best.limit) best.offer(d, i, static_cast<uint32_t>(i * 10));
  }
  return best;
}

void expectFirstInScanOrder(const NeighborBest& best, std::vector<Candidate> candidates,
                            int slots) {
  std::sort(candidates.begin(), candidates.end());
  const int m = std::min<int>(slots, static_cast<int>(candidates.size()));
  ASSERT_EQ(best.count, m);
  for (int k = 0; k < m; ++k) {
    EXPECT_SAME_DOUBLE(candidates[k].first, best.d[k]);
    EXPECT_EQ(best.i[k], candidates[k].second) << "slot " << k;
    EXPECT_EQ(best.place[k], static_cast<uint32_t>(candidates[k].second * 10)) << "slot " << k;
  }
  EXPECT_SAME_DOUBLE(m == slots ? candidates[m - 1].first : NeighborBest::kBelowSentinel,
                     best.limit);
}

// Ties by the dozen: equal distances with indices above and below each other, every order
// of offers, every slot count.
TEST(NeighborBest, KeepsTheFirstInDistanceThenIndexOrderWhateverTheOrderOfOffers) {
  const std::vector<std::vector<Candidate>> sets = {
      {{2.0, 5}, {1.0, 9}, {2.0, 3}, {1.0, 4}, {2.0, 1}, {3.0, 0}},
      {{1.0, 6}, {1.0, 2}, {1.0, 7}, {1.0, 0}, {1.0, 3}, {1.0, 1}},
      {{0.0, 4}, {4.0, 1}, {0.0, 2}},
      {{5e9, 1}, {NeighborBest::kBelowSentinel, 3}, {NeighborBest::kBelowSentinel, 2}, {7.0, 8}},
  };
  for (const auto& set : sets) {
    for (int slots = 1; slots <= flock::kMaxNeighbors; ++slots) {
      std::vector<Candidate> order = set;
      std::sort(order.begin(), order.end());
      do {
        SCOPED_TRACE(::testing::Message()
                     << "slots " << slots << ", first offer index " << order[0].second);
        std::vector<Candidate> below;  // the sentinel's neighbours are never offered
        for (const auto& c : set) {
          if (c.first <= NeighborBest::kBelowSentinel) below.push_back(c);
        }
        expectFirstInScanOrder(offered(order, slots), below, slots);
      } while (std::next_permutation(order.begin(), order.end()) && !HasFailure());
    }
  }
}

TEST(NeighborBest, RulesOutOnlyWhatCannotEnter) {
  NeighborBest best(2);
  EXPECT_FALSE(best.beyond(NeighborBest::kBelowSentinel));  // a slot free: below the sentinel
  EXPECT_TRUE(best.beyond(flock::kNeighborSentinel));
  best.offer(3.0, 4, 0);
  best.offer(5.0, 2, 0);
  EXPECT_FALSE(best.beyond(5.0));  // a lower index at the last slot's distance still enters
  EXPECT_TRUE(best.beyond(std::nextafter(5.0, 6.0)));
  best.offer(5.0, 1, 0);
  EXPECT_EQ(best.i[1], 1);
}

// The AVX2 lanes are used only in code built for AVX2.
template <int D>
FLOCK_TARGET_AVX2 uint32_t avx2Distances(const flock::detail::Columns<D>& c, uint32_t k,
                                         const double (&p)[D], double limit, double* d) {
  return flock::detail::laneDistances<Simd::avx2>(c, k, p, limit, d);
}

// Every width computes squaredDistance to the bit, and lets in the lanes at most the limit:
// signed zeros, subnormals, huge values, infinities and NaNs, at and around the limit.
TEST(Lanes, EveryWidthGivesTheDistancesAndMask) {
  std::mt19937_64 gen(7);
  const double odd[] = {0.0,
                        -0.0,
                        5e-324,
                        -1e-310,
                        1e300,
                        -1e200,
                        1.5,
                        0.1,
                        1e-8,
                        std::numeric_limits<double>::infinity(),
                        -std::numeric_limits<double>::infinity(),
                        std::numeric_limits<double>::quiet_NaN()};
  std::uniform_real_distribution<double> unit(-1.0, 1.0);
  auto value = [&] { return gen() % 4 == 0 ? odd[gen() % std::size(odd)] : unit(gen); };
  std::vector<Simd> widths;
  for (Simd w : {Simd::scalar, Simd::sse2, Simd::avx2}) {
    if (flock::detail::resolveSimd(w) == w) widths.push_back(w);
  }
  constexpr uint32_t kCount = 64;
  std::vector<double> axis[3];
  for (auto& a : axis) a.resize(kCount + flock::detail::kLanes - 1);
  for (int round = 0; round < 2000; ++round) {
    for (auto& a : axis) {
      for (double& v : a) v = value();
    }
    const double p[3] = {value(), value(), value()};
    const double p2[2] = {p[0], p[1]};
    const double limit = gen() % 3 == 0 ? value() * value() : unit(gen) * unit(gen) + 0.5;
    const uint32_t k = static_cast<uint32_t>(gen() % kCount);
    auto check = [&]<int D>(const flock::detail::Columns<D>& columns, const double(&at)[D]) {
      double want[4];
      uint32_t mask = 0;
      for (uint32_t l = 0; l < 4; ++l) {
        double q[D];
        for (int a = 0; a < D; ++a) q[a] = columns.axis[a][k + l];
        want[l] = flock::squaredDistance(at, q);
        if (want[l] <= limit) mask |= 1u << l;
      }
      for (Simd w : widths) {
        SCOPED_TRACE(static_cast<int>(w));
        double got[4];
        const uint32_t lanes = flock::detail::atWidth(w, [&]<Simd W>() {
          if constexpr (W == Simd::avx2) return avx2Distances(columns, k, at, limit, got);
          return flock::detail::laneDistances<W>(columns, k, at, limit, got);
        });
        EXPECT_EQ(lanes, mask);
        // A NaN is never let in, and which NaN a sum passes on follows its operands' order,
        // which compilers may swap: only that it is one is compared.
        for (int l = 0; l < 4; ++l) {
          if (std::isnan(want[l])) {
            EXPECT_TRUE(std::isnan(got[l]));
          } else {
            EXPECT_SAME_DOUBLE(want[l], got[l]);
          }
        }
      }
    };
    check(flock::detail::Columns<3>{{axis[0].data(), axis[1].data(), axis[2].data()}}, p);
    check(flock::detail::Columns<2>{{axis[0].data(), axis[1].data()}}, p2);
    if (HasFailure()) break;
  }
}

// Best is the widest width this build runs on this processor, each narrower one taken as asked,
// so the equivalence tests, which step with the best width, run it.
TEST(Lanes, BestIsTheWidestTheProcessorHas) {
  Simd widest = Simd::scalar;
  for (Simd w : {Simd::sse2, Simd::avx2}) {
    if (flock::detail::resolveSimd(w) == w) widest = w;
  }
  EXPECT_EQ(flock::detail::resolveSimd(Simd::best), widest);
  EXPECT_EQ(flock::detail::resolveSimd(Simd::scalar), Simd::scalar);
  if (flock::detail::kBuilt<Simd::sse2>) {
    EXPECT_EQ(flock::detail::resolveSimd(Simd::sse2), Simd::sse2);
  }
}

}  // namespace
}  // namespace flocktest
