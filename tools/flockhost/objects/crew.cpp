// The crew's threads sleep on one condition variable and take a job's tasks one at a time
// under its mutex: a frame has a few dozen tasks, each far longer than the lock.
#include "crew.hpp"

#include <algorithm>
#include <system_error>

#include "flockhost/host.hpp"

#if defined(__SANITIZE_THREAD__)
#define FLOCK_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define FLOCK_THREAD_SANITIZER 1
#endif
#endif

#if defined(FLOCK_THREAD_SANITIZER)
// Cairo is not built for ThreadSanitizer: its free lists hand objects from lane to lane with
// atomics the sanitizer cannot see, and the copies Cairo makes of them would read as races.
extern "C" const char* __tsan_default_suppressions() {
  return "called_from_lib:libcairo.so.2\n";
}
#endif

namespace flockhost::tools {

Crew::Crew(int lanes) : lanes_(std::max(lanes, 1)) {
  host::withStopSignalsHeld([this] {
    try {
      for (int lane = 1; lane < lanes_; ++lane) threads_.emplace_back(&Crew::work, this, lane);
    } catch (const std::system_error&) {
      lanes_ = static_cast<int>(threads_.size()) + 1;  // the threads the system would give
    }
  });
}

Crew::~Crew() {
  {
    std::lock_guard lock(mutex_);
    quit_ = true;
  }
  wake_.notify_all();
  for (std::thread& t : threads_) t.join();
}

void Crew::run(int count, const std::function<void(int, int)>& task) {
  if (threads_.empty() || count <= 1) {
    for (int i = 0; i < count; ++i) task(i, 0);
    return;
  }
  std::unique_lock lock(mutex_);
  task_ = &task;
  count_ = count;
  next_ = 0;
  unfinished_ = count;
  ++job_;
  wake_.notify_all();
  lock.unlock();
  take(0);
  lock.lock();
  finished_.wait(lock, [this] { return unfinished_ == 0; });
  task_ = nullptr;
  count_ = next_ = 0;
}

void Crew::work(int lane) {
  long seen = 0;
  for (;;) {
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [&] { return quit_ || job_ != seen; });
      if (quit_) return;
      seen = job_;
    }
    take(lane);
  }
}

void Crew::take(int lane) {
  std::unique_lock lock(mutex_);
  while (next_ < count_) {
    const int i = next_++;
    const std::function<void(int, int)>& task = *task_;
    lock.unlock();
    task(i, lane);
    lock.lock();
    if (--unfinished_ == 0) finished_.notify_all();
  }
}

Stage::Stage() {
  host::withStopSignalsHeld([this] {
    try {
      thread_ = std::thread(&Stage::work, this);
    } catch (const std::system_error&) {
    }
  });
}

Stage::~Stage() {
  if (!thread_.joinable()) return;
  {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return !busy_; });
    quit_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

void Stage::start(std::function<void()> job) {
  if (!thread_.joinable()) {
    job();
    return;
  }
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return !busy_; });
  job_ = std::move(job);
  busy_ = true;
  lock.unlock();
  changed_.notify_all();
}

void Stage::wait() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return !busy_; });
}

void Stage::work() {
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [this] { return quit_ || job_; });
    if (quit_) return;
    const std::function<void()> job = std::move(job_);
    job_ = nullptr;
    lock.unlock();
    job();
    lock.lock();
    busy_ = false;
    changed_.notify_all();
  }
}

}  // namespace flockhost::tools
