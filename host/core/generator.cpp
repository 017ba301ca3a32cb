// The host generator: its seed and jit_rand.
#include "generator.hpp"

#include <atomic>

#include "backend.hpp"
#include "jitapi.h"

namespace flockhost::host {

void seedRandom(uint32_t seed) {
  backend::randomState().store(seed == 0 ? 1 : seed);
}

}  // namespace flockhost::host

using namespace flockhost;

extern "C" {

// 32-bit xorshift; a compare-and-swap keeps the sequence whole when two threads draw.
uint32_t jit_rand(void) {
  std::atomic<uint32_t>& state = backend::randomState();
  uint32_t s = state.load();
  uint32_t next;
  do {
    next = s;
    next ^= next << 13;
    next ^= next >> 17;
    next ^= next << 5;
  } while (!state.compare_exchange_weak(s, next));
  return next;
}

}  // extern "C"
