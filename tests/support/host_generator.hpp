// The host generator (jit_rand) as the tests compute it: xorshift 13/17/5 from the run's seed,
// a seed of 0 taken as 1.
#pragma once

#include <cstdint>

namespace flocktest {

struct XorShiftSource {
  uint32_t s;
  explicit XorShiftSource(uint32_t seed = 1) : s(seed == 0 ? 1 : seed) {}
  uint32_t operator()() {
    s ^= s << 13;
    s ^= s >> 17;
    s ^= s << 5;
    return s;
  }
};

}  // namespace flocktest
