// A host's workers as the tests and the benchmark lend them to a step: threads made once, which
// sleep on a condition variable whenever they have nothing to run, and the caller as worker 0.
// A run's tasks are cut into one block per worker, in order; each worker runs its own block
// first, so that a step's phases cut alike find in the worker's cache what it wrote in the phase
// before, then takes what is left of the others' blocks. A run returns when every task has.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "search/ranges.hpp"

namespace flocktest {

class WorkerPool {
 public:
  // `workers` threads in all, the caller's among them.
  explicit WorkerPool(int workers) : workers_(workers < 1 ? 1 : workers), blocks_(workers_) {
    for (int w = 1; w < workers_; ++w) threads_.emplace_back([this, w] { work(w); });
  }
  ~WorkerPool() {
    {
      std::lock_guard<std::mutex> hold(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    for (std::thread& t : threads_) t.join();
  }
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // A runner for the step, each worker given `boidsPerWorker` boids at least (0: any number).
  flock::RangeRunner runner(int32_t boidsPerWorker = flock::kBoidsPerWorker) {
    return {&WorkerPool::runOn, this, workers_, boidsPerWorker};
  }

  int workers() const { return workers_; }

  // The host's run function: count tasks (fewer than 2^20), each task(ctx, t, t + 1).
  void run(uint32_t count, flock::RangeTask task, void* ctx) {
    if (count == 0) return;
    if (threads_.empty() || count > kTaskMask) return task(ctx, 0, count);
    uint64_t job;
    {
      std::lock_guard<std::mutex> hold(mutex_);
      job = job_ = (job_ + 1) & 0xFFFFFF;
      task_ = task;
      ctx_ = ctx;
      count_ = count;
      done_ = 0;
      for (int w = 0; w < workers_; ++w) {
        blocks_[w].tasks.store(blockOf(job, blockBegin(w, count), blockBegin(w + 1, count)),
                               std::memory_order_release);
      }
    }
    // One wake here, the rest from the first worker up: the caller starts on its block at once.
    wake_.notify_one();
    runTasks(0, job, task, ctx);
    std::unique_lock<std::mutex> hold(mutex_);
    finished_.wait(hold, [&] { return done_ == count; });
  }

 private:
  // A block's tasks in one word, claimed by one exchange: the job's number (which keeps a
  // worker that woke for an earlier job from claiming a later one's), the next task, the end.
  // A run has fewer than 2^kTaskBits tasks.
  static constexpr int kTaskBits = 20;
  static constexpr uint64_t kTaskMask = (uint64_t{1} << kTaskBits) - 1;
  struct alignas(64) Block {
    std::atomic<uint64_t> tasks{0};
  };
  static uint64_t blockOf(uint64_t job, uint32_t next, uint32_t end) {
    return job << (2 * kTaskBits) | uint64_t{next} << kTaskBits | end;
  }

  static void runOn(void* host, uint32_t count, flock::RangeTask task, void* ctx) {
    static_cast<WorkerPool*>(host)->run(count, task, ctx);
  }

  uint32_t blockBegin(int w, uint32_t count) const {
    return static_cast<uint32_t>(uint64_t{count} * static_cast<uint32_t>(w) /
                                 static_cast<uint32_t>(workers_));
  }

  // Worker `self`'s own block, then the others' in turn.
  void runTasks(int self, uint64_t job, flock::RangeTask task, void* ctx) {
    uint32_t ran = 0;
    for (int i = 0; i < workers_; ++i) {
      Block& block = blocks_[(self + i) % workers_];
      uint64_t at = block.tasks.load(std::memory_order_acquire);
      for (;;) {
        const auto next = static_cast<uint32_t>(at >> kTaskBits & kTaskMask);
        if (at >> (2 * kTaskBits) != job || next >= (at & kTaskMask)) break;
        const uint64_t claimed = at + (uint64_t{1} << kTaskBits);
        if (!block.tasks.compare_exchange_weak(at, claimed, std::memory_order_acq_rel)) continue;
        task(ctx, next, next + 1);
        ++ran;
        at = claimed;
      }
    }
    if (ran == 0) return;
    std::lock_guard<std::mutex> hold(mutex_);
    done_ += ran;
    if (done_ == count_) finished_.notify_one();
  }

  void work(int self) {
    uint64_t seen = 0;
    for (;;) {
      flock::RangeTask task;
      void* ctx;
      uint32_t count;
      uint64_t job;
      {
        std::unique_lock<std::mutex> hold(mutex_);
        wake_.wait(hold, [&] { return stop_ || job_ != seen; });
        if (stop_) return;
        job = seen = job_;
        task = task_;
        ctx = ctx_;
        count = count_;
      }
      if (count > 1) wake_.notify_all();
      runTasks(self, job, task, ctx);
    }
  }

  const int workers_;
  std::vector<Block> blocks_;
  std::vector<std::thread> threads_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable finished_;
  bool stop_ = false;
  uint64_t job_ = 0;  // the latest job's number, below 2^24 (then from 0 again)
  flock::RangeTask task_ = nullptr;
  void* ctx_ = nullptr;
  uint32_t count_ = 0;
  uint32_t done_ = 0;  // the latest job's tasks that have returned
};

}  // namespace flocktest
