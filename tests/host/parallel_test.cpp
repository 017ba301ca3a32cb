// The host's parallel service (systhread_parallel) as a plug-in meets it: every task once, on
// as many threads as the run can use with the caller among them; nested calls and a second
// caller on their own thread; the worker count changed between runs; threads joined at the
// end of a run. The test object probe.parallel (plugins/parallel.cpp) makes the runs.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <iterator>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "flockhost/host.hpp"
#include "flockhost/runner.hpp"
#include "maxapi.h"

#if defined(__linux__)
#include <sched.h>
#endif

namespace {

namespace host = flockhost::host;

// A run with WORKERS and a probe p, whose answers the test reads one line at a time.
struct ProbeRun {
  explicit ProbeRun(long workers) : session(options(workers), out) {
    EXPECT_TRUE(session.line("obj p probe.parallel"));
  }
  static flockhost::RunOptions options(long workers) {
    flockhost::RunOptions o{FLOCK_PLUGIN_DIR, 1};
    o.workers = workers;
    return o;
  }
  // The numbers p sends for LINE, after its selector.
  std::vector<long> ask(const std::string& line) {
    out.str("");
    std::string reason;
    EXPECT_TRUE(session.line(line, &reason)) << reason;
    std::istringstream in(out.str());
    std::string label, outlet, selector;
    in >> label >> outlet >> selector;
    std::vector<long> numbers;
    for (long n; in >> n;) numbers.push_back(n);
    return numbers;
  }
  std::ostringstream out;
  flockhost::Session session;
};

// What a run of COUNT tasks gives on WORKERS workers: ONCE, RANGES, THREADS, CALLER.
struct Ran {
  long once, ranges, threads, caller;
};

Ran ran(const std::vector<long>& n) {
  EXPECT_GE(n.size(), 5u);
  return n.size() >= 5 ? Ran{n[1], n[2], n[3], n[4]} : Ran{};
}

constexpr long kWorkers[] = {1, 2, 3, 7};
constexpr long kCounts[] = {-1, 0, 1, 2, 3, 7, 1000};

TEST(ParallelService, EveryTaskOnceOnAsManyThreadsAsTheRunCanUse) {
  for (const long workers : kWorkers) {
    ProbeRun run(workers);
    EXPECT_EQ(run.ask("p workers"), std::vector<long>{workers});
    for (const long count : kCounts) {
      SCOPED_TRACE(std::to_string(workers) + " workers, " + std::to_string(count) + " tasks");
      const Ran r = ran(run.ask("p run " + std::to_string(count)));
      EXPECT_EQ(r.once, 1);
      EXPECT_EQ(r.threads, count > 0 ? std::min(workers, count) : 0);
      EXPECT_EQ(r.caller, count > 0 ? 1 : 0);
      if (workers == 1 || count <= 1) {
        EXPECT_EQ(r.ranges, count > 0 ? 1 : 0);  // one plain call, or none
      } else {
        EXPECT_GE(r.ranges, r.threads);
        EXPECT_LE(r.ranges, count);
      }
    }
  }
}

TEST(ParallelService, ACallInsideATaskRunsAloneOnItsThread) {
  for (const long workers : kWorkers) {
    ProbeRun run(workers);
    for (const long count : {1L, 7L, 1000L}) {
      SCOPED_TRACE(std::to_string(workers) + " workers, " + std::to_string(count) + " tasks");
      const std::vector<long> n = run.ask("p nested " + std::to_string(count) + " 5");
      ASSERT_EQ(n.size(), 6u);
      EXPECT_EQ(n[1], 1);                         // every outer task once
      EXPECT_EQ(n[3], std::min(workers, count));  // on every worker
      EXPECT_EQ(n[5], 1);                         // each inner call one range, on its thread
    }
  }
}

TEST(ParallelService, TheCountChangesBetweenRunsAndARunKeepsItsOwn) {
  ProbeRun run(3);
  EXPECT_EQ(ran(run.ask("p run 7")).threads, 3);
  for (const long workers : {7L, 1L, 2L, 7L}) {
    host::setWorkers(workers);
    EXPECT_EQ(systhread_parallel_workers(), workers);
    EXPECT_EQ(ran(run.ask("p run 7")).threads, workers);
  }
  host::setWorkers(host::maxWorkers() + 1);
  EXPECT_EQ(systhread_parallel_workers(), host::maxWorkers());

  // A change made inside a run: the run still gets all seven threads (its ranges wait for
  // them), the next one two.
  struct Tasks {
    std::mutex mutex;
    std::condition_variable entered;
    std::vector<std::thread::id> threads;
  } tasks;
  host::setWorkers(7);
  systhread_parallel(
      7,
      [](void* data, long, long) {
        auto& t = *static_cast<Tasks*>(data);
        host::setWorkers(2);
        std::unique_lock lock(t.mutex);
        if (std::find(t.threads.begin(), t.threads.end(), std::this_thread::get_id()) ==
            t.threads.end()) {
          t.threads.push_back(std::this_thread::get_id());
          t.entered.notify_all();
        }
        t.entered.wait_for(lock, std::chrono::seconds(20), [&] { return t.threads.size() >= 7; });
      },
      &tasks);
  EXPECT_EQ(tasks.threads.size(), 7u);
  EXPECT_EQ(systhread_parallel_workers(), 2);
  EXPECT_EQ(ran(run.ask("p run 7")).threads, 2);
}

// Two host threads (the main thread and another, as the scheduler would be) each run their own
// flock's phases at once: each run gets its own tasks, every one once.
TEST(ParallelService, TwoCallersAtOnceEachGetTheirOwnTasksOnce) {
  ProbeRun run(4);
  struct Counts {
    std::vector<std::atomic<int>> hits = std::vector<std::atomic<int>>(64);
    long bad = 0;
  };
  std::atomic<int> ready{0};
  const auto caller = [&ready](Counts& c) {
    // Both start together, so that their runs overlap.
    ready.fetch_add(1);
    while (ready.load() < 2) std::this_thread::yield();
    for (int round = 1; round <= 2000; ++round) {
      systhread_parallel(
          static_cast<long>(c.hits.size()),
          [](void* data, long begin, long end) {
            auto& hits = static_cast<Counts*>(data)->hits;
            for (long i = begin; i < end; ++i) hits[static_cast<size_t>(i)].fetch_add(1);
          },
          &c);
      for (const auto& h : c.hits) c.bad += h.load() != round;
    }
  };
  Counts mine, theirs;
  std::thread other([&] { caller(theirs); });
  caller(mine);
  other.join();
  EXPECT_EQ(mine.bad, 0);
  EXPECT_EQ(theirs.bad, 0);
}

#if defined(__linux__)
long processThreads() {
  const std::filesystem::directory_iterator tasks("/proc/self/task");
  return std::distance(tasks, std::filesystem::directory_iterator());
}

// Threads are made by the first call that needs them, ended by the first call after the count
// went down, and joined when the run ends.
TEST(ParallelService, ThreadsComeWithTheCallsThatNeedThemAndGoWithTheRun) {
  std::thread([] {}).join();  // ThreadSanitizer starts a thread of its own with the first
  const long before = processThreads();
  {
    ProbeRun run(4);
    EXPECT_EQ(processThreads(), before);
    EXPECT_EQ(ran(run.ask("p run 16")).threads, 4);
    EXPECT_EQ(processThreads(), before + 3);
    host::setWorkers(2);
    EXPECT_EQ(ran(run.ask("p run 16")).threads, 2);
    EXPECT_EQ(processThreads(), before + 1);
    host::setWorkers(1);  // the next call ends the thread left
    EXPECT_EQ(ran(run.ask("p run 16")).ranges, 1);
    EXPECT_EQ(processThreads(), before);
    host::setWorkers(3);
    EXPECT_EQ(ran(run.ask("p run 16")).threads, 3);
  }
  EXPECT_EQ(processThreads(), before);
  EXPECT_EQ(systhread_parallel_workers(), 1);
}

// 0 is one worker per processor the process may run on: its affinity, not the machine's.
TEST(ParallelService, ZeroIsOnePerUsableProcessor) {
  cpu_set_t set;
  ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
  ProbeRun run(0);
  EXPECT_EQ(systhread_parallel_workers(), std::min<long>(CPU_COUNT(&set), host::maxWorkers()));
}
#endif

}  // namespace
