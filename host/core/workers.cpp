// The worker pool and the systhread_parallel entries. A run is cut into a few chunks a lane
// (the caller's thread and each worker), which every lane claims in turn from one atomic word
// until none is left: a lane that wakes late only finds less to do. After a run a worker stays
// awake a little for the next one, then sleeps on a condition variable.
#include "workers.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "backend.hpp"

#if defined(__linux__)
#include <sched.h>
#endif
#if defined(_WIN32)
#include <windows.h>

#include <bit>
#else
#include <pthread.h>
#include <signal.h>
#endif

namespace flockhost::host {

long usableProcessors() {
#if defined(__linux__)
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(CPU_COUNT(&set), 1);
#elif defined(_WIN32)
  DWORD_PTR process = 0, system = 0;
  if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system) && process != 0) {
    return std::popcount(process);
  }
#endif
  return std::max(static_cast<long>(std::thread::hardware_concurrency()), 1L);
}

long workersFor(long asked) {
  return std::clamp(asked == 0 ? usableProcessors() : asked, 1L, kMaxWorkers);
}

namespace {

// Chunks a lane: enough for a lane that is held up to leave its share to the others.
constexpr long kChunksPerLane = 4;

// Set on a worker for good and on a caller for the span of its run: a call from there runs
// alone, on its own thread.
thread_local bool tInRun = false;

class InRun {
 public:
  InRun() : was_(tInRun) { tInRun = true; }
  ~InRun() { tInRun = was_; }
  InRun(const InRun&) = delete;
  InRun& operator=(const InRun&) = delete;

 private:
  bool was_;
};

// While one lives, threads made take none of the signals that stop a program: those stay with
// the host's own threads.
class StopSignalsHeld {
 public:
  StopSignalsHeld() {
#if !defined(_WIN32)
    sigset_t stops;
    sigemptyset(&stops);
    for (const int s : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) sigaddset(&stops, s);
    pthread_sigmask(SIG_BLOCK, &stops, &saved_);
#endif
  }
  ~StopSignalsHeld() {
#if !defined(_WIN32)
    pthread_sigmask(SIG_SETMASK, &saved_, nullptr);
#endif
  }
  StopSignalsHeld(const StopSignalsHeld&) = delete;
  StopSignalsHeld& operator=(const StopSignalsHeld&) = delete;

 private:
#if !defined(_WIN32)
  sigset_t saved_;
#endif
};

// How long a lane stays awake before it sleeps: the caller for the last ranges of its run, a
// worker for the next run after its own. The phases of a step come closer together than that,
// and waking a sleeping thread costs far more than such a wait; between steps the workers sleep.
constexpr std::chrono::microseconds kAwake{100};

// Whether DONE() came true within kAwake of asking.
template <class Done>
bool awaitAwake(Done done) {
  if (done()) return true;
  const auto deadline = std::chrono::steady_clock::now() + kAwake;
  for (int i = 1;; ++i) {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
    if (done()) return true;
    if (i % 64 == 0 && std::chrono::steady_clock::now() > deadline) return false;
  }
}

// The claim word: the run's epoch, its chunk count and the next chunk to claim. A lane decides
// on the word alone, so one still holding an older run can claim nothing of a newer one.
struct Claim {
  uint32_t epoch, chunks, next;
  explicit Claim(uint64_t w)
      : epoch(static_cast<uint32_t>(w >> 32)),
        chunks(static_cast<uint32_t>(w >> 16) & 0xFFFF),
        next(static_cast<uint32_t>(w) & 0xFFFF) {}
  static uint64_t word(uint32_t epoch, uint32_t chunks, uint32_t next) {
    return uint64_t{epoch} << 32 | uint64_t{chunks} << 16 | next;
  }
};
static_assert(kMaxWorkers * kChunksPerLane < 0xFFFF, "a run's chunks fit the claim word");

class Pool {
 public:
  void run(long count, TaskRange fn, void* data);
  long workers() const { return wanted_.load(std::memory_order_relaxed); }
  void setWorkers(long count) {
    wanted_.store(std::clamp(count, 1L, kMaxWorkers), std::memory_order_relaxed);
  }
  void stop();

 private:
  struct Job {
    TaskRange fn = nullptr;
    void* data = nullptr;
    long count = 0;
  };
  static constexpr uint32_t kNoChunk = UINT32_MAX;

  void resize(size_t threads);
  void work(size_t index, uint32_t seen);
  uint32_t latestEpoch() const { return Claim(next_.load(std::memory_order_acquire)).epoch; }
  bool claimable(uint32_t epoch) const {
    const Claim c(next_.load(std::memory_order_acquire));
    return c.epoch == epoch && c.next < c.chunks;
  }
  // Wakes a sleeping worker, if any.
  void wakeOne() {
    if (sleepers_.load(std::memory_order_seq_cst) == 0) return;
    { const std::lock_guard lock(mutex_); }
    wake_.notify_one();
  }
  bool claim(uint32_t epoch, uint32_t& chunk, uint32_t& chunks);
  void runChunks(uint32_t epoch, uint32_t chunk, uint32_t chunks, const Job* job);

  std::atomic<long> wanted_{1};
  std::mutex runMutex_;                 // held by the caller whose run has the workers
  std::vector<std::thread> threads_;    // under runMutex_
  std::atomic<size_t> threadCount_{0};  // threads_.size(), for a look without the lock
  // The latest run: written by its caller before it publishes the claim word, read by a
  // worker once it has claimed a chunk of that run, so never while it is rewritten.
  Job job_;
  std::atomic<uint64_t> next_{0};  // the claim word
  std::atomic<uint32_t> done_{0};  // chunks of the latest run that have returned

  std::mutex mutex_;  // for sleeping and waking
  std::condition_variable wake_, finished_;
  size_t keep_ = 0;  // under mutex_: a thread of this index or above ends
  std::atomic<int> sleepers_{0};
  std::atomic<bool> callerWaiting_{false};
};

void Pool::run(long count, TaskRange fn, void* data) {
  if (count <= 0 || !fn) return;
  const bool nested = tInRun;
  const InRun in;
  const long wanted = workers();
  // One worker and no thread left from a larger count: a plain call, taking no lock. A second
  // caller while a run has the workers runs alone too: it never waits behind another thread's
  // run.
  const bool plain = wanted == 1 && threadCount_.load(std::memory_order_relaxed) == 0;
  std::unique_lock owner(runMutex_, std::defer_lock);
  if (nested || plain || !owner.try_lock()) {
    fn(data, 0, count);
    return;
  }
  resize(static_cast<size_t>(wanted - 1));
  if (threads_.empty() || count == 1) {
    fn(data, 0, count);
    return;
  }
  const long lanes = static_cast<long>(threads_.size()) + 1;
  const auto chunks = static_cast<uint32_t>(std::min(count, lanes * kChunksPerLane));
  const uint32_t epoch = latestEpoch() + 1;
  job_ = {fn, data, count};
  done_.store(0, std::memory_order_relaxed);
  // Chunk 0 is the caller's from the start.
  next_.store(Claim::word(epoch, chunks, 1), std::memory_order_seq_cst);
  wakeOne();
  runChunks(epoch, 0, chunks, &job_);
  const auto finished = [&] { return done_.load(std::memory_order_seq_cst) == chunks; };
  if (awaitAwake(finished)) return;
  std::unique_lock lock(mutex_);
  callerWaiting_.store(true, std::memory_order_seq_cst);
  finished_.wait(lock, finished);
  callerWaiting_.store(false, std::memory_order_relaxed);
}

void Pool::stop() {
  if (tInRun) return;  // a task's call would wait for its own run
  const std::lock_guard owner(runMutex_);
  resize(0);
}

// Under runMutex_, between runs.
void Pool::resize(size_t threads) {
  if (threads_.size() == threads) return;
  {
    const std::lock_guard lock(mutex_);
    keep_ = threads;
  }
  if (threads_.size() > threads) {
    wake_.notify_all();
    for (size_t i = threads; i < threads_.size(); ++i) threads_[i].join();
    threads_.resize(threads);
  } else {
    const StopSignalsHeld held;
    try {
      while (threads_.size() < threads) {
        threads_.emplace_back(&Pool::work, this, threads_.size(), latestEpoch());
      }
    } catch (const std::system_error&) {
      // As many as the system would give.
      const std::lock_guard lock(mutex_);
      keep_ = threads_.size();
      wanted_.store(static_cast<long>(threads_.size()) + 1, std::memory_order_relaxed);
    }
  }
  threadCount_.store(threads_.size(), std::memory_order_relaxed);
}

void Pool::work(size_t index, uint32_t seen) {
  tInRun = true;
  for (;;) {
    const bool slept = !awaitAwake([&] { return latestEpoch() != seen; });
    if (slept) {
      std::unique_lock lock(mutex_);
      sleepers_.fetch_add(1, std::memory_order_seq_cst);
      // Read in the same total order as the caller's publishing and its look at sleepers_:
      // either this sees the new run or the caller sees this thread asleep.
      wake_.wait(lock, [&] {
        return index >= keep_ || Claim(next_.load(std::memory_order_seq_cst)).epoch != seen;
      });
      sleepers_.fetch_sub(1, std::memory_order_relaxed);
      if (index >= keep_) return;
    }
    seen = latestEpoch();
    // Each worker woken wakes the next while the run has chunks left, so that a short run
    // wakes no more threads than it can use.
    if (slept && claimable(seen)) wakeOne();
    runChunks(seen, kNoChunk, 0, nullptr);
  }
}

// Runs chunk CHUNK of CHUNKS (for kNoChunk, a chunk it claims first), then every chunk of the
// run it can claim. JOB is the caller's run; a worker gives null and reads job_ once it holds a
// chunk. Chunk c is tasks [c * share + min(c, extra), ...), with one more for c < extra.
void Pool::runChunks(uint32_t epoch, uint32_t chunk, uint32_t chunks, const Job* job) {
  if (chunk == kNoChunk && !claim(epoch, chunk, chunks)) return;
  const Job run = job ? *job : job_;
  const long share = run.count / chunks;
  const long extra = run.count % chunks;
  uint32_t ran = 0;
  do {
    const long c = static_cast<long>(chunk);
    const long begin = c * share + std::min(c, extra);
    run.fn(run.data, begin, begin + share + (c < extra ? 1 : 0));
    ++ran;
  } while (claim(epoch, chunk, chunks));
  // Counted once a lane, when it has nothing left to claim.
  if (done_.fetch_add(ran, std::memory_order_seq_cst) + ran == chunks && !job &&
      callerWaiting_.load(std::memory_order_seq_cst)) {
    const std::lock_guard lock(mutex_);
    finished_.notify_one();
  }
}

bool Pool::claim(uint32_t epoch, uint32_t& chunk, uint32_t& chunks) {
  uint64_t word = next_.load(std::memory_order_acquire);
  for (;;) {
    const Claim c(word);
    if (c.epoch != epoch || c.next >= c.chunks) return false;
    if (next_.compare_exchange_weak(word, word + 1, std::memory_order_acq_rel,
                                    std::memory_order_acquire)) {
      chunk = c.next;
      chunks = c.chunks;
      return true;
    }
  }
}

Pool* poolOf(void* p) {
  return static_cast<Pool*>(p);
}

}  // namespace

void runWithStopSignalsHeld(void (*start)(void* ctx), void* ctx) {
  const StopSignalsHeld held;
  start(ctx);
}

WorkerService newWorkerPool() {
  return {new Pool,
          [](void* p, long count, TaskRange fn, void* data) { poolOf(p)->run(count, fn, data); },
          [](void* p) { return poolOf(p)->workers(); },
          [](void* p, long count) { poolOf(p)->setWorkers(count); },
          [](void* p) { poolOf(p)->stop(); }};
}

}  // namespace flockhost::host

extern "C" {

void systhread_parallel(long count, t_parallel_fn fn, void* data) {
  const flockhost::host::WorkerService& pool = flockhost::backend::workerPool();
  pool.run(pool.pool, count, fn, data);
}

long systhread_parallel_workers(void) {
  const flockhost::host::WorkerService& pool = flockhost::backend::workerPool();
  return pool.workers(pool.pool);
}

}  // extern "C"
