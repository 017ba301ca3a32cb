// The host's workers lent to a flock's step: systhread_parallel as the engine's RangeRunner, and
// when a flock's block should be re-sized for them. The block holds the scratch of as many
// workers as a step of its boids can take, and is only re-sized where the objects already
// allocate: at construction and with a new count, and by a task of the host's main thread once
// the host's count has changed.
#pragma once

#include <algorithm>
#include <cstdint>

#include "allocators.hpp"
#include "flock.hpp"
#include "maxapi.h"

namespace flockplugin {

namespace detail {
struct HostRanges {
  flock::RangeTask task;
  void* ctx;
};

inline void runOnHost(void* /*host*/, uint32_t count, flock::RangeTask task, void* ctx) {
  HostRanges call{task, ctx};
  systhread_parallel(
      static_cast<long>(count),
      [](void* data, long begin, long end) {
        const auto& c = *static_cast<const HostRanges*>(data);
        c.task(c.ctx, static_cast<uint32_t>(begin), static_cast<uint32_t>(end));
      },
      &call);
}
}  // namespace detail

// The host's worker count now, as a flock can take it (1 to flock::kMaxWorkers).
inline int32_t hostWorkers() {
  const long workers = systhread_parallel_workers();
  return static_cast<int32_t>(std::clamp<long>(workers, 1, flock::kMaxWorkers));
}

// The runner of a step on the host's workers. With one worker it lends none, so the step is
// the one of a single thread, exactly as without a host service.
inline flock::RangeRunner hostRunner(int32_t workers) {
  if (workers <= 1) return {};
  return {&detail::runOnHost, nullptr, workers};
}

// The workers a step of `boids` takes of the host's `workers` (one for each kBoidsPerWorker
// boids): the room its block needs, so that a small flock holds no scratch it never uses.
inline int32_t workersFor(int32_t boids, int32_t workers) {
  return std::clamp(boids / flock::kBoidsPerWorker, int32_t{1}, std::max(workers, int32_t{1}));
}

// Whether the block of a flock last sized for `asked` workers should be sized for `workers`
// now; notes the new count, so a change is asked for once, even when the block cannot be had.
inline bool askWorkers(int32_t& asked, int32_t workers) {
  if (asked == workers) return false;
  asked = workers;
  return true;
}

// Sizes f's block for the workers a step of its boids takes of the host's now, and notes them
// in `asked`. A block that cannot be had leaves the flock stepping on those it has room for.
template <int D, class V>
void fitWorkers(flock::FlockRecord<D, V>& f, int32_t& asked, const flock::BoidAllocator& alloc,
                const char* patchName) {
  asked = workersFor(f.number, hostWorkers());
  if (!flock::flockSetWorkers(f, asked, alloc)) reportWorkersFailure(patchName, asked);
}

}  // namespace flockplugin
