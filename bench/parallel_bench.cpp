// What one systhread_parallel call costs at 1, 2, 4 and 8 workers, cut as the engine cuts a
// phase of its step (a few tasks a worker): with empty tasks, the call alone; with tasks of a
// fixed small amount of work, back to back as the phases of a step come, and after the workers
// have fallen asleep, as the first phase of a step finds them; each against one worker's share
// of that work run alone (the counter "share_us": what a call would take with nothing lost).
#include <benchmark/benchmark.h>

#include <chrono>
#include <thread>

#include "flockhost/host.hpp"
#include "maxapi.h"

namespace {

constexpr long kTasksPerWorker = 4;
constexpr int kSteps = 2000;  // dependent multiply-adds a task

void emptyTasks(void* /*data*/, long /*begin*/, long /*end*/) {}

void workTasks(void* data, long begin, long end) {
  double x = *static_cast<const double*>(data);
  for (long t = begin; t < end; ++t) {
    for (int i = 0; i < kSteps; ++i) x = x * 1.0000001 + 1e-9;
  }
  benchmark::DoNotOptimize(x);
}

void BM_EmptyTasks(benchmark::State& state) {
  const long workers = state.range(0);
  flockhost::host::setWorkers(workers);
  for (auto _ : state) systhread_parallel(workers * kTasksPerWorker, emptyTasks, nullptr);
  flockhost::host::setWorkers(1);
}

// One worker's share of a call's work, in microseconds, run on this thread alone.
double shareAlone(double& seed) {
  flockhost::host::setWorkers(1);
  constexpr int kAlone = 200;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kAlone; ++i) systhread_parallel(kTasksPerWorker, workTasks, &seed);
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
             .count() /
         kAlone;
}

void BM_SmallTasks(benchmark::State& state) {
  const long workers = state.range(0);
  double seed = 1.0;
  state.counters["share_us"] = shareAlone(seed);
  flockhost::host::setWorkers(workers);
  for (auto _ : state) systhread_parallel(workers * kTasksPerWorker, workTasks, &seed);
  flockhost::host::setWorkers(1);
}

void BM_SmallTasksAfterSleep(benchmark::State& state) {
  const long workers = state.range(0);
  double seed = 1.0;
  state.counters["share_us"] = shareAlone(seed);
  flockhost::host::setWorkers(workers);
  for (auto _ : state) {
    state.PauseTiming();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    state.ResumeTiming();
    systhread_parallel(workers * kTasksPerWorker, workTasks, &seed);
  }
  flockhost::host::setWorkers(1);
}

void workerCounts(benchmark::internal::Benchmark* b) {
  for (const int workers : {1, 2, 4, 8}) b->Arg(workers);
  b->UseRealTime()->Unit(benchmark::kMicrosecond);
}

BENCHMARK(BM_EmptyTasks)->Apply(workerCounts);
BENCHMARK(BM_SmallTasks)->Apply(workerCounts);
// Each iteration sleeps first, so a fixed count keeps the run short.
BENCHMARK(BM_SmallTasksAfterSleep)->Apply(workerCounts)->Iterations(300);

}  // namespace

BENCHMARK_MAIN();
