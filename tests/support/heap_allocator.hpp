// A boid allocator over the C heap for flocks made outside a host.
#pragma once

#include <cstddef>
#include <cstdlib>

#include "records.hpp"

namespace flocktest {

// realloc/free, counting the live blocks so leaks and double frees show up.
struct HeapAllocator {
  int liveBlocks = 0;
  int resizes = 0;
  flock::BoidAllocator alloc() {
    return {[](void* ctx, void* block, size_t, size_t newBytes) -> void* {
              auto* self = static_cast<HeapAllocator*>(ctx);
              void* p = std::realloc(block, newBytes);
              if (p != nullptr) {
                ++self->resizes;
                if (block == nullptr) ++self->liveBlocks;
              }
              return p;
            },
            [](void* ctx, void* block, size_t) {
              --static_cast<HeapAllocator*>(ctx)->liveBlocks;
              std::free(block);
            },
            this};
  }
};

}  // namespace flocktest
