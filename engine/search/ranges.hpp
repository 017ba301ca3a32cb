// The host's workers, as a step borrows them. The engine starts no thread and keeps none: a
// step given a RangeRunner cuts each of its phases into parts and hands their numbers to the
// host, which runs them on its own threads. Every part writes only its own results, and they
// are combined in the order of the parts, so the flock is the same to the bit for any number of
// workers, and for none.
#pragma once

#include <algorithm>
#include <cstdint>

namespace flock {

// Calls task(ctx, begin, end) for ranges [begin, end) that together cover 0 … count - 1 once
// each, on any of the host's threads (the caller's among them), and returns when every call
// has returned.
using RangeTask = void (*)(void* ctx, uint32_t begin, uint32_t end);
using RunRanges = void (*)(void* host, uint32_t count, RangeTask task, void* ctx);

// The least boids a step gives each worker by default: with fewer, waking one for each phase
// costs more than it saves (bench/step_bench.cpp, the workers/ cases).
inline constexpr int32_t kBoidsPerWorker = 2048;
// The most workers a flock keeps scratch for (flockSetWorkers); a runner's others stay idle.
inline constexpr int32_t kMaxWorkers = 64;

// No run function (the default): the step of one thread, as if no host had lent any. A step
// takes as many of the workers as its flock has boidsPerWorker boids for (all of them with 0),
// and as its block has room for; with one of several, it is the step of one thread. A host of
// one worker that wants that step too passes no run function.
struct RangeRunner {
  RunRanges run = nullptr;
  void* host = nullptr;
  int32_t workers = 1;  // threads that may run parts at once, the caller's among them
  int32_t boidsPerWorker = kBoidsPerWorker;
};

namespace detail {

// The parts a phase over the boids is cut into: a few per worker, so that a worker that is
// done early takes another part where the boids cost unevenly (the clustered flocks).
inline constexpr uint32_t kPartsPerWorker = 4;

constexpr int32_t boundedWorkers(int32_t workers) {
  return workers < 1 ? 1 : workers > kMaxWorkers ? kMaxWorkers : workers;
}

constexpr uint32_t partsOf(int32_t workers) {
  const int32_t w = boundedWorkers(workers);
  return w == 1 ? 1u : kPartsPerWorker * static_cast<uint32_t>(w);
}

// The workers a step of `count` boids takes of the runner's, its block having room for `room`.
inline int32_t stepWorkers(const RangeRunner& r, int32_t count, int32_t room) {
  int32_t w = std::min(boundedWorkers(r.workers), boundedWorkers(room));
  if (r.boidsPerWorker > 0) w = std::min(w, std::max(count / r.boidsPerWorker, 1));
  return w;
}

// Part p of `parts` over count items: [partBegin(p), partBegin(p + 1)).
inline uint32_t partBegin(uint32_t p, uint32_t parts, uint32_t count) {
  return static_cast<uint32_t>(uint64_t{count} * p / parts);
}

// The same over whole groups of `group` items, the last part taking what is left over.
inline uint32_t groupedBegin(uint32_t p, uint32_t parts, uint32_t count, uint32_t group) {
  return p == parts ? count : partBegin(p, parts, count / group) * group;
}

// Runs part(p) for p = 0 … parts - 1 through the host's run function.
template <class Part>
void runParts(const RangeRunner& r, uint32_t parts, const Part& part) {
  RangeTask task = [](void* ctx, uint32_t begin, uint32_t end) {
    const Part& each = *static_cast<const Part*>(ctx);
    for (uint32_t p = begin; p < end; ++p) each(p);
  };
  r.run(r.host, parts, task, const_cast<Part*>(&part));
}

}  // namespace detail
}  // namespace flock
