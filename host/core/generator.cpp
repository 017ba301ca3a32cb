// The host generator and the maths entries.
#include "maths.hpp"

#include <atomic>
#include <cmath>

#include "backend.hpp"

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

double jit_math_sqrt(double x) {
  return std::sqrt(x);
}
double jit_math_sin(double x) {
  return std::sin(x);
}
double jit_math_cos(double x) {
  return std::cos(x);
}
double jit_math_atan2(double y, double x) {
  return std::atan2(y, x);
}

}  // extern "C"
