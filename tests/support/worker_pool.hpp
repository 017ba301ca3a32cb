// A host's workers as the tests and the benchmark lend them to a step: threads made once, which
// sleep on a condition variable whenever they have nothing to run, and the caller as one more
// worker. A run hands out its tasks one at a time, so a worker that is done early takes the
// next; it returns when every task has returned.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "ranges.hpp"

namespace flocktest {

class WorkerPool {
 public:
  // `workers` threads in all, the caller's among them.
  explicit WorkerPool(int workers) : workers_(workers < 1 ? 1 : workers) {
    for (int t = 1; t < workers_; ++t) threads_.emplace_back([this] { work(); });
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

  // A runner for the step, the flock's smallest parallel size at `serialBelow`.
  flock::RangeRunner runner(int32_t serialBelow = flock::kSerialBelow) {
    return {&WorkerPool::runOn, this, workers_, serialBelow};
  }

  int workers() const { return workers_; }

  // The host's run function: count tasks, each task(ctx, t, t + 1).
  void run(uint32_t count, flock::RangeTask task, void* ctx) {
    if (count == 0) return;
    if (threads_.empty()) return task(ctx, 0, count);
    uint64_t job;
    {
      std::lock_guard<std::mutex> hold(mutex_);
      job = ++job_;
      task_ = task;
      ctx_ = ctx;
      count_ = count;
      done_ = 0;
      next_.store(job << 32, std::memory_order_release);
    }
    // One wake here, the rest from the first worker up: the caller starts on its share at once.
    wake_.notify_one();
    runTasks(job, task, ctx, count);
    std::unique_lock<std::mutex> hold(mutex_);
    finished_.wait(hold, [&] { return done_ == count; });
  }

 private:
  static void runOn(void* host, uint32_t count, flock::RangeTask task, void* ctx) {
    static_cast<WorkerPool*>(host)->run(count, task, ctx);
  }

  // Claims the job's tasks one by one; the job number in the high half of next_ keeps a worker
  // that woke for an earlier job from claiming a later one's.
  void runTasks(uint64_t job, flock::RangeTask task, void* ctx, uint32_t count) {
    uint32_t ran = 0;
    uint64_t at = next_.load(std::memory_order_acquire);
    for (;;) {
      if (at >> 32 != job || static_cast<uint32_t>(at) >= count) break;
      if (!next_.compare_exchange_weak(at, at + 1, std::memory_order_acq_rel)) continue;
      task(ctx, static_cast<uint32_t>(at), static_cast<uint32_t>(at) + 1);
      ++ran;
      at = next_.load(std::memory_order_acquire);
    }
    if (ran == 0) return;
    std::lock_guard<std::mutex> hold(mutex_);
    done_ += ran;
    if (done_ == count_) finished_.notify_one();
  }

  void work() {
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
      runTasks(job, task, ctx, count);
    }
  }

  const int workers_;
  std::vector<std::thread> threads_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable finished_;
  bool stop_ = false;
  uint64_t job_ = 0;  // the latest job's number
  flock::RangeTask task_ = nullptr;
  void* ctx_ = nullptr;
  uint32_t count_ = 0;
  uint32_t done_ = 0;              // the latest job's tasks that have returned
  std::atomic<uint64_t> next_{0};  // the job's number, then its next task
};

}  // namespace flocktest
