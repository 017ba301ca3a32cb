// The host's parallel service in real Pd: `; flockobjects threads N` sets the workers of every
// external of the process, which all run on the one pool that the first external loaded made;
// every task runs once on as many threads as the run can use; bad values get one console line
// each and change nothing. The test externals probe.parallel and probe.parallel2 (one source,
// tests/host/plugins/parallel.cpp) make the runs; [flock3d] is loaded first, so the pool is a
// library external's. The flock objects print the same at any worker count, and when the
// count changes between their steps.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "pd_support.hpp"

#if defined(__linux__)
#include <sched.h>
#endif

namespace flockpdtest {
namespace {

// A patch that sends each of MESSAGES ("RECEIVER SELECTOR ATOM...") in turn, then quits. p1
// and p2 are the two probes; their answers print as "p1: ..." and "p2: ...".
RunResult play(const std::vector<std::string>& messages) {
  std::string box;
  for (const std::string& m : messages) box += " \\; " + m;
  const std::string patch =
      "#N canvas 0 0 600 400 12;\n#X obj 20 20 flock3d 1;\n#X obj 20 50 loadbang;\n"
      "#X msg 20 80" +
      box +
      " \\; pd quit;\n"
      "#X obj 20 120 r p1;\n#X obj 20 150 probe.parallel;\n#X obj 20 180 fullprint p1;\n"
      "#X obj 200 120 r p2;\n#X obj 200 150 probe.parallel2;\n#X obj 200 180 fullprint p2;\n"
      "#X connect 1 0 2 0;\n#X connect 3 0 4 0;\n#X connect 4 0 5 0;\n#X connect 6 0 7 0;\n"
      "#X connect 7 0 8 0;\n";
  // A file of this test and process alone: ctest runs the tests of several builds at once.
  const std::string name = std::string("parallel-") +
                           testing::UnitTest::GetInstance()->current_test_info()->name() + "-" +
                           std::to_string(getpid()) + ".pd";
  return runPd(writeTemp(name, patch));
}

// The numbers of each message PROBE sent, in order.
std::vector<std::vector<float>> answers(const RunResult& pd, const std::string& probe) {
  std::vector<std::vector<float>> out;
  const Streams got = parsePd(pd.output);
  if (got.count(probe)) {
    for (const Message& m : got.at(probe)) out.push_back(m.numbers);
  }
  return out;
}

TEST(PdParallel, EveryTaskOnceOnAsManyThreadsAsTheRunCanUse) {
  const long workers[] = {1, 2, 3, 7};
  const long counts[] = {-1, 0, 1, 2, 3, 7, 1000};
  std::vector<std::string> messages;
  for (const long w : workers) {
    messages.push_back("flockobjects threads " + std::to_string(w));
    messages.push_back("p1 workers");
    for (const long c : counts) messages.push_back("p1 run " + std::to_string(c));
    messages.push_back("p2 nested 7 5");
  }
  const RunResult pd = play(messages);
  ASSERT_TRUE(pd.ok) << pd.output;
  const auto p1 = answers(pd, "p1"), p2 = answers(pd, "p2");
  ASSERT_EQ(p1.size(), std::size(workers) * (1 + std::size(counts))) << pd.output;
  ASSERT_EQ(p2.size(), std::size(workers)) << pd.output;
  size_t next = 0;
  for (size_t i = 0; i < std::size(workers); ++i) {
    const long w = workers[i];
    EXPECT_EQ(p1[next++], std::vector<float>{static_cast<float>(w)});
    for (const long c : counts) {
      SCOPED_TRACE(std::to_string(w) + " workers, " + std::to_string(c) + " tasks");
      const std::vector<float>& r = p1[next++];  // COUNT ONCE RANGES THREADS CALLER
      ASSERT_EQ(r.size(), 5u);
      EXPECT_EQ(r[1], 1);
      EXPECT_EQ(r[3], c > 0 ? std::min(w, c) : 0);
      EXPECT_EQ(r[4], c > 0 ? 1 : 0);
      if (w == 1 || c <= 1) {
        EXPECT_EQ(r[2], c > 0 ? 1 : 0);
      }
    }
    // Nested: every outer task once on every worker, each inner call alone on its thread.
    ASSERT_EQ(p2[i].size(), 6u);
    EXPECT_EQ(p2[i][1], 1) << w;
    EXPECT_EQ(p2[i][3], w);
    EXPECT_EQ(p2[i][5], 1) << w;
  }
  EXPECT_EQ(pd.output.find("error"), std::string::npos) << pd.output;
}

// Every external runs on one pool: two probes at four workers add three threads to the
// process, not six, and seven workers make three more.
TEST(PdParallel, EveryExternalRunsOnTheOnePool) {
  const RunResult pd =
      play({"p1 processthreads", "flockobjects threads 4", "p1 run 16", "p2 run 16", "p2 workers",
            "p1 processthreads", "flockobjects threads 7", "p2 run 16", "p1 run 16",
            "p2 processthreads"});
  ASSERT_TRUE(pd.ok) << pd.output;
  const auto p1 = answers(pd, "p1"), p2 = answers(pd, "p2");
  ASSERT_EQ(p1.size(), 4u) << pd.output;
  ASSERT_EQ(p2.size(), 4u) << pd.output;
  const float before = p1[0].at(0);
  EXPECT_EQ(p1[1].at(3), 4);  // threads of each run
  EXPECT_EQ(p2[0].at(3), 4);
  EXPECT_EQ(p2[1], std::vector<float>{4});
  EXPECT_EQ(p1[2], std::vector<float>{before + 3});
  EXPECT_EQ(p2[2].at(3), 7);
  EXPECT_EQ(p1[3].at(3), 7);
  EXPECT_EQ(p2[3], std::vector<float>{before + 6});
}

// A bad value gets one console line naming what was typed (one for the process, however many
// externals are loaded) and leaves the count as it was.
TEST(PdParallel, BadValuesAreRefusedWithOneLineEach) {
  const std::string why = ": N must be a whole number from 0 (one per processor) to 256";
  struct Case {
    const char* message;
    std::string line;
  };
  const Case cases[] = {
      {"threads foo", "error: flockobjects: threads foo" + why},
      {"threads -1", "error: flockobjects: threads -1" + why},
      {"threads 100000", "error: flockobjects: threads 100000" + why},
      {"threads 2.5", "error: flockobjects: threads 2.5" + why},
      {"threads 257", "error: flockobjects: threads 257" + why},
      {"threads", "error: flockobjects: threads" + why},
      {"threads 1 2", "error: flockobjects: threads 1 2" + why},
      {"frobnicate 3", "error: flockobjects: doesn't understand \"frobnicate\""},
      {"bang", "error: flockobjects: doesn't understand \"bang\""},
  };
  std::vector<std::string> messages = {"flockobjects threads 3"};
  std::string want;
  for (const Case& c : cases) {
    messages.push_back(std::string("flockobjects ") + c.message);
    want += c.line + "\n";
  }
  messages.push_back("p1 workers");
  const RunResult pd = play(messages);
  ASSERT_TRUE(pd.ok) << pd.output;
  std::string console;
  const Streams got = parsePd(pd.output);
  for (const Message& m : got.at("console")) console += m.selector + "\n";
  EXPECT_EQ(console, want);
  EXPECT_EQ(answers(pd, "p1"), std::vector<std::vector<float>>{{3}});
}

// The four flock objects, each from a receive of its letter to a fullprint of it, stepped by
// STEPS in turn; flock3d's time is pinned, so that it seeds alike in every run.
RunResult flocks(const std::vector<std::string>& steps) {
  std::string box;
  for (const std::string& m : steps) box += " \\; " + m;
  std::string patch = "#N canvas 0 0 600 400 12;\n#X obj 20 20 loadbang;\n#X msg 20 50" + box +
                      " \\; pd quit;\n#X connect 0 0 1 0;\n";
  const char* objects[] = {"flock3d 1 2", "flock2d 1 2", "jit.flock3d @mode 2",
                           "jit.flock2d @mode 2"};
  const char* letters[] = {"a", "b", "j", "k"};
  for (int i = 0; i < 4; ++i) {
    const std::string x = std::to_string(20 + 150 * i);
    patch += "#X obj " + x + " 100 r " + letters[i] + ";\n#X obj " + x + " 130 " + objects[i] +
             ";\n#X obj " + x + " 160 fullprint " + letters[i] + ";\n";
    const std::string r = std::to_string(2 + 3 * i);
    patch += "#X connect " + r + " 0 " + std::to_string(3 + 3 * i) + " 0;\n#X connect " +
             std::to_string(3 + 3 * i) + " 0 " + std::to_string(4 + 3 * i) + " 0;\n";
  }
  const std::string name = std::string("flocks-") + std::to_string(getpid()) + ".pd";
  return runPd(writeTemp(name, patch), FLOCK_PD_DIR, 120,
               std::string("LD_PRELOAD=") + FLOCK_FIXED_TIME_LIB + " FLOCK_FIXED_TIME=1700000000");
}

// One boid, odd counts and the largest list flock, with init and reset between the steps;
// with THREADS(i) before step i when given.
std::vector<std::string> flockSteps(const std::function<std::string(size_t)>& threads = {}) {
  const char* steps[] = {"bang",       "number 7",  "bang",        "number 4097", "bang",
                         "bang",       "init",      "mode 2",      "bang",        "number 32767",
                         "bang",       "reset",     "bang",        "number 6143", "bang"};
  std::vector<std::string> out;
  for (size_t i = 0; i < std::size(steps); ++i) {
    if (threads) out.push_back("flockobjects threads " + threads(i));
    for (const char* letter : {"a", "b", "j", "k"}) out.push_back(std::string(letter) + " " + steps[i]);
  }
  return out;
}

TEST(PdParallel, TheFlockObjectsPrintTheSameAtAnyWorkerCountAndWhenItChanges) {
  const RunResult one = flocks(flockSteps());
  ASSERT_TRUE(one.ok) << one.output.substr(0, 2000);
  ASSERT_EQ(one.output.find("error"), std::string::npos) << one.output.substr(0, 2000);
  const Streams want = parsePd(one.output);
  for (const char* letter : {"a", "b", "j", "k"}) ASSERT_TRUE(want.count(letter)) << letter;
  const auto same = [&want](const RunResult& run) {
    ASSERT_TRUE(run.ok) << run.output.substr(0, 2000);
    const Streams got = parsePd(run.output);
    for (const char* letter : {"a", "b", "j", "k"}) {
      SCOPED_TRACE(letter);
      ASSERT_TRUE(got.count(letter));
      EXPECT_EQ(compare(want.at(letter), got.at(letter)), "");
    }
  };
  for (const char* workers : {"2", "3", "7"}) {
    SCOPED_TRACE(std::string(workers) + " workers");
    same(flocks(flockSteps([workers](size_t) { return workers; })));
  }
  SCOPED_TRACE("changing");
  const char* changing[] = {"1", "7", "3", "1", "2", "7", "2", "3"};
  same(flocks(flockSteps([&changing](size_t i) { return changing[i % std::size(changing)]; })));
}

#if defined(__linux__)
TEST(PdParallel, ZeroIsOnePerUsableProcessor) {
  cpu_set_t set;
  ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
  const RunResult pd = play({"flockobjects threads 0", "p1 workers"});
  ASSERT_TRUE(pd.ok) << pd.output;
  EXPECT_EQ(answers(pd, "p1"),
            std::vector<std::vector<float>>{{static_cast<float>(std::min(CPU_COUNT(&set), 256))}});
}
#endif

}  // namespace
}  // namespace flockpdtest
