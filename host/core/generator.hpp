// The host generator.
#pragma once

#include <cstdint>

namespace flockhost::host {

void seedRandom(uint32_t seed);  // 0 is taken as 1

}  // namespace flockhost::host
