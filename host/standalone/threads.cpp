// The host's threads: the main thread (whoever runs the script), one scheduler thread, the
// queue through which defer hands work from the scheduler to the main thread, and the count
// of the worker pool's threads.
#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include "backend.hpp"
#include "standalone.hpp"
#include "workers.hpp"

namespace flockhost::host {

namespace {

// Starts as the thread that runs this library's static initialisation, until makeCallerMainThread
// names another.
std::atomic<std::thread::id> gMainThread{std::this_thread::get_id()};

struct DeferItem {
  const void* owner;
  std::function<void()> fn;
};

struct DeferQueue {
  std::mutex mutex;
  std::deque<DeferItem> items;
};

// Never deleted, so a call made while the process's statics are being destroyed still finds a live
// queue.
DeferQueue& deferQueue() {
  static auto* q = new DeferQueue;
  return *q;
}

// One job at a time: the main thread hands it over and waits for it to finish.
class Scheduler {
 public:
  // Keeps only a pointer to the job, which stays valid because run does not return before loop has
  // cleared job_. There is one job slot, so calls must not overlap.
  void run(const std::function<void()>& job) {
    std::unique_lock lock(mutex_);
    // True on first use and again after stop, whose join leaves thread_ unjoinable. With stop_
    // still set, the new loop would end after one job and the next run would wait forever.
    if (!thread_.joinable()) {
      stop_ = false;
      thread_ = std::thread([this] { loop(); });
    }
    job_ = &job;
    failure_ = nullptr;
    cv_.notify_all();
    cv_.wait(lock, [this] { return job_ == nullptr; });
    if (failure_) std::rethrow_exception(failure_);
  }

  void stop() {
    {
      std::lock_guard lock(mutex_);
      if (!thread_.joinable()) return;
      stop_ = true;
      cv_.notify_all();
    }
    // Joined with the mutex released, since loop must retake it to wake and return.
    thread_.join();
  }

 private:
  void loop() {
    std::unique_lock lock(mutex_);
    for (;;) {
      cv_.wait(lock, [this] { return stop_ || job_ != nullptr; });
      // A stop takes effect only with no job pending; one already handed over runs first.
      if (job_ == nullptr) return;
      const std::function<void()>* job = job_;
      // job_ stays set while the job runs unlocked, so run keeps waiting.
      lock.unlock();
      std::exception_ptr failure;
      try {
        (*job)();
      } catch (...) {
        failure = std::current_exception();
      }
      lock.lock();
      // Stored before job_ is cleared, under the same lock, so the woken run sees this job's
      // failure and rethrows it on its own thread.
      failure_ = failure;
      job_ = nullptr;
      cv_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  std::thread thread_;
  const std::function<void()>* job_ = nullptr;
  std::exception_ptr failure_;
  bool stop_ = false;
};

Scheduler& scheduler() {
  static auto* s = new Scheduler;
  return *s;
}

}  // namespace

void makeCallerMainThread() {
  gMainThread.store(std::this_thread::get_id());
}

bool isMainThread() {
  return std::this_thread::get_id() == gMainThread.load();
}

void queueDeferred(const void* owner, std::function<void()> fn) {
  DeferQueue& q = deferQueue();
  std::lock_guard lock(q.mutex);
  q.items.push_back({owner, std::move(fn)});
}

// Reaches only items still queued; one that runDeferred has already taken out still runs.
void dropDeferred(const void* owner) {
  DeferQueue& q = deferQueue();
  std::lock_guard lock(q.mutex);
  std::erase_if(q.items, [owner](const DeferItem& item) { return item.owner == owner; });
}

void resetDeferred() {
  DeferQueue& q = deferQueue();
  std::lock_guard lock(q.mutex);
  q.items.clear();
}

void runDeferred() {
  DeferQueue& q = deferQueue();
  for (;;) {
    DeferItem item;
    {
      std::lock_guard lock(q.mutex);
      if (q.items.empty()) return;
      item = std::move(q.items.front());
      q.items.pop_front();
    }
    // Called without the lock, so the function may itself queue or drop work. Whatever it queues
    // runs in this same pass, after the items already waiting.
    item.fn();
  }
}

long usableProcessorCount() {
  return usableProcessors();
}

void withStopSignalsHeld(const std::function<void()>& start) {
  // The cast only fits the void* context; the callback restores the const before calling.
  runWithStopSignalsHeld(
      [](void* ctx) { (*static_cast<const std::function<void()>*>(ctx))(); },
      const_cast<std::function<void()>*>(&start));
}

long maxWorkers() {
  return kMaxWorkers;
}

void setWorkers(long count) {
  const WorkerService& pool = backend::workerPool();
  pool.setWorkers(pool.pool, workersFor(count));
}

void stopWorkers() {
  const WorkerService& pool = backend::workerPool();
  pool.stop(pool.pool);
  pool.setWorkers(pool.pool, 1);
}

void runOnScheduler(const std::function<void()>& job) {
  scheduler().run(job);
}
void stopScheduler() {
  scheduler().stop();
}

}  // namespace flockhost::host
