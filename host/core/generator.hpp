// The host generator: one 32-bit xorshift state per process, which the host keeps
// (backend::randomState) and jit_rand draws from.
#pragma once

#include <cstdint>

namespace flockhost::host {

void seedRandom(uint32_t seed);  // 0 is taken as 1

}  // namespace flockhost::host
