// The four flock objects on the host's workers: every line they print is the same at 1, 2, 3
// and 7 workers, for one boid, odd counts and the largest list flock, with resizes, init and
// reset between the steps and steps on the scheduler thread; and the same when the host's
// count changes while a matrix object lives. Each count runs in a flockhost process of its own,
// its time pinned so that flock3d seeds alike in each.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "flockhost/host.hpp"
#include "flockhost/runner.hpp"
#include "maxapi.h"
#include "scratch.hpp"

namespace {

namespace host = flockhost::host;

// The lines of a run: f made by MAKE and stepped at its first count, then at COUNT boids and
// OTHER boids, with init and reset between steps.
std::vector<std::string> stepping(const std::string& make, int count, int other) {
  const std::string n = std::to_string(count), m = std::to_string(other);
  return {make,         "f bang",   "f number " + n, "f bang",   "@sched f bang",
          "f number " + m,          "f bang",        "@sched f number " + n,
          "@sched f bang",          "f init",        "f mode 2", "f bang",
          "f reset",    "f bang"};
}

struct Object {
  const char* name;
  std::function<std::vector<std::string>(int count, int other)> script;
};

const Object kObjects[] = {
    {"flock3d",
     [](int n, int m) { return stepping("obj f flock3d " + std::to_string(n) + " 2", n, m); }},
    {"flock2d",
     [](int n, int m) { return stepping("obj f flock2d " + std::to_string(n) + " 2", n, m); }},
    // The matrix objects first step the 12 boids they are made with.
    {"jit.flock3d", [](int n, int m) { return stepping("obj f jit.flock3d @mode 2", n, m); }},
    {"jit.flock2d", [](int n, int m) { return stepping("obj f jit.flock2d @mode 2", n, m); }},
};

// Counts for one worker, for several with one part each or fewer workers than asked, and the
// largest list flock; each with the count its script changes to and back.
const int kCounts[][2] = {{1, 2}, {7, 1}, {4097, 6143}, {32767, 20001}};

// What `flockhost --threads WORKERS` prints for the lines, or "" when it fails.
std::string flockhostPrints(long workers, const std::vector<std::string>& lines) {
  const auto script = flocktest::scratch() / "workers.txt";
  {
    std::ofstream out(script);
    for (const std::string& line : lines) out << line << "\n";
  }
  // A sanitizer's runtime would refuse to come after the preloaded library.
  const char* asan = std::getenv("ASAN_OPTIONS");
  const std::string command = std::string("env LD_PRELOAD=") + FLOCK_FIXED_TIME_LIB +
                              " FLOCK_FIXED_TIME=1700000000 ASAN_OPTIONS=verify_asan_link_order=0:" +
                              (asan ? asan : "") + " " + FLOCKHOST_PATH + " --plugins " +
                              FLOCK_PLUGIN_DIR + " --threads " + std::to_string(workers) + " " +
                              script.string();
  bool ok = false;
  std::string printed = flocktest::capture(command, &ok);
  return ok ? printed : "";
}

// Everything the lines print in this process with WORKERS; BEFORE(i) runs before line i.
std::string printed(long workers, const std::vector<std::string>& lines,
                    const std::function<void(size_t)>& before = {}) {
  std::ostringstream out;
  flockhost::RunOptions options{FLOCK_PLUGIN_DIR, 1};
  options.workers = workers;
  {
    flockhost::Session session(options, out);
    for (size_t i = 0; i < lines.size(); ++i) {
      if (before) before(i);
      std::string reason;
      EXPECT_TRUE(session.line(lines[i], &reason)) << lines[i] << ": " << reason;
    }
  }
  return out.str();
}

// The first line where GOT differs from WANT, or "".
std::string firstDifference(const std::string& want, const std::string& got) {
  std::istringstream a(want), b(got);
  std::string x, y;
  for (long line = 1;; ++line) {
    const bool more = static_cast<bool>(std::getline(a, x));
    if (more != static_cast<bool>(std::getline(b, y))) return "line " + std::to_string(line) + ": lengths differ";
    if (!more) return "";
    if (x != y) return "line " + std::to_string(line) + ": want \"" + x + "\", got \"" + y + "\"";
  }
}

class WorkerObjects : public testing::TestWithParam<Object> {};

TEST_P(WorkerObjects, PrintTheSameAtAnyWorkerCount) {
  for (const auto& [count, other] : kCounts) {
    const std::vector<std::string> lines = GetParam().script(count, other);
    const std::string one = flockhostPrints(1, lines);
    ASSERT_NE(one, "");
    ASSERT_EQ(one.find("error"), std::string::npos) << one.substr(0, 400);
    for (const long workers : {2L, 3L, 7L}) {
      SCOPED_TRACE(std::to_string(count) + " boids, " + std::to_string(workers) + " workers");
      EXPECT_EQ(firstDifference(one, flockhostPrints(workers, lines)), "");
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Objects, WorkerObjects, testing::ValuesIn(kObjects),
                         [](const testing::TestParamInfo<Object>& info) {
                           std::string name = info.param.name;
                           for (char& c : name) c = c == '.' ? '_' : c;
                           return name;
                         });

// The host's count changes while the object lives: the block is sized again on the main
// thread before the next step there, or after a step on the scheduler thread. (The list
// objects' generator goes on from run to run of one process: their case is Pd's test.)
class CountChanges : public testing::TestWithParam<Object> {};

TEST_P(CountChanges, TheSameWhenTheHostsCountChangesBetweenSteps) {
  const std::vector<std::string> lines = GetParam().script(32767, 20001);
  const std::string one = printed(1, lines);
  const long counts[] = {1, 7, 3, 1, 2, 7, 2, 3, 7, 1, 4, 3, 7};
  const std::string changing =
      printed(1, lines, [&counts](size_t i) { host::setWorkers(counts[i % std::size(counts)]); });
  EXPECT_EQ(firstDifference(one, changing), "");
}

// An object freed while the re-sizing its scheduler-thread step asked for still waits for the
// main thread: the wait is dropped with it (AddressSanitizer's job shows it otherwise).
TEST(WorkerObjectsFreed, WhileTheirResizeWaitsDropIt) {
  std::ostream discard(nullptr);
  for (const char* name : {"flock3d", "flock2d", "jit.flock3d", "jit.flock2d"}) {
    SCOPED_TRACE(name);
    host::beginRun(discard, 1);
    std::string reason;
    host::ObjectClass* cls = host::findClass(name, FLOCK_PLUGIN_DIR, &reason);
    ASSERT_NE(cls, nullptr) << reason;
    host::Instance* f = host::createInstance(cls, "f", 0, nullptr);
    ASSERT_NE(f, nullptr);
    host::setWorkers(3);
    host::runOnScheduler([f] { host::send(f, 0, gensym("bang"), 0, nullptr); });
    host::destroyInstance(f);
    host::runDeferred();
    host::endRun();
  }
}

INSTANTIATE_TEST_SUITE_P(MatrixObjects, CountChanges,
                         testing::Values(kObjects[2], kObjects[3]),
                         [](const testing::TestParamInfo<Object>& info) {
                           std::string name = info.param.name;
                           for (char& c : name) c = c == '.' ? '_' : c;
                           return name;
                         });

}  // namespace
