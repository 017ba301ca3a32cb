// Where the flock objects' boid arrays come from: the list objects take host memory, the
// matrix objects Jitter's. Both report a refused array in one text.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <cstdint>

#include "jitapi.h"
#include "maxapi.h"
#include "records.hpp"

namespace flockplugin {

inline void* sysmemResize(void*, void* block, size_t, size_t newBytes) {
  return block == nullptr ? sysmem_newptr(newBytes) : sysmem_resizeptr(block, newBytes);
}
inline void sysmemRelease(void*, void* block, size_t) {
  sysmem_freeptr(block);
}
inline constexpr flock::BoidAllocator kSysmemAllocator{&sysmemResize, &sysmemRelease, nullptr};

// The new array is taken before the old one goes, so a refused block leaves the flock whole;
// what fits of the old one is kept, as a resize of the list objects' memory keeps it.
inline void* jitbytesResize(void*, void* block, size_t oldBytes, size_t newBytes) {
  void* fresh = jit_getbytes(newBytes);
  if (!fresh) return nullptr;
  if (block) {
    std::memcpy(fresh, block, std::min(oldBytes, newBytes));
    jit_freebytes(block, oldBytes);
  }
  return fresh;
}
inline void jitbytesRelease(void*, void* block, size_t bytes) {
  jit_freebytes(block, bytes);
}
inline constexpr flock::BoidAllocator kJitbytesAllocator{&jitbytesResize, &jitbytesRelease,
                                                         nullptr};

inline void reportAllocationFailure(const char* patchName, int32_t boids) {
  object_error(nullptr, "%s: could not allocate %d boids", patchName, boids);
}

// The block keeps the room it had, and the step takes as many workers as that has room for.
inline void reportWorkersFailure(const char* patchName, int32_t workers) {
  object_error(nullptr, "%s: could not allocate room for %d workers", patchName, workers);
}

}  // namespace flockplugin
