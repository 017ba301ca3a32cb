// The scheduler thread bangs, edits and reseeds an instance while the main thread resizes and
// reinitialises it, for a bounded time. A checker object downstream sees every list and every
// dump message and answers some of them with a new count, from whichever thread sent them.
// Then the same with flocks large enough to step on the host's workers, whose count the main
// thread changes meanwhile, and a second flock that the main thread steps at the same time. Meant to be run under ThreadSanitizer as well
// (-DFLOCK_SANITIZE=thread).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <ostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "flockhost/host.hpp"
#include "script_fixture.hpp"

namespace flocktest {
namespace {

namespace host = flockhost::host;

constexpr auto kDuration = std::chrono::milliseconds(1500);

// The counts a run resizes to, and the host's worker counts it changes between (none: 1).
struct Load {
  int least, most;
  std::vector<long> workers;
};

// Receives the flock's lists and dump, checks their form, and now and then sends a new count
// back into the flock.
class Checker final : public host::ObjectClass {
 public:
  Checker() : ObjectClass("test.checker") {}

  t_object* construct(long, const t_atom*) override {
    return static_cast<t_object*>(newobject(this));
  }
  void destruct(t_object*) override {}

  void receive(t_object*, long, t_symbol* selector, long argc, const t_atom* argv) override {
    if (selector == gensym("list")) {
      checkList(argc, argv);
    } else if (selector == gensym("number")) {
      if (argc != 1 || argv[0].a_type != A_LONG || argv[0].a_w.w_long < 0 ||
          argv[0].a_w.w_long > maxCount) {
        bad.fetch_add(1);
      }
    }
  }

  void checkList(long argc, const t_atom* argv) {
    const long sizes[] = {1 + dim, 1 + 2 * dim, 3 * dim + 1};
    const bool sized = argc == sizes[0] || argc == sizes[1] || argc == sizes[2];
    bool typed = sized && argv[0].a_type == A_LONG && argv[0].a_w.w_long >= 0 &&
                 argv[0].a_w.w_long < maxCount;
    for (long k = 1; typed && k < argc; ++k) typed = argv[k].a_type == A_FLOAT;
    if (!typed) bad.fetch_add(1);
    // Every so often a downstream object changes the count while the lists go out.
    if (lists.fetch_add(1) % answerEvery == 0 && flockInstance != nullptr) {
      t_atom n;
      atom_setlong(&n, static_cast<t_atom_long>(leastCount + lists.load() % (maxCount - leastCount)));
      host::send(flockInstance, 0, gensym("number"), 1, &n);
    }
  }

  long dim = 3;
  long leastCount = 0, maxCount = 40, answerEvery = 97;
  host::Instance* flockInstance = nullptr;
  std::atomic<long> lists{0};
  std::atomic<long> bad{0};
};

class ListThreads : public testing::TestWithParam<ObjectKind> {};

void sendLongs(host::Instance* to, const char* selector, std::initializer_list<t_atom_long> v) {
  std::vector<t_atom> atoms(v.size());
  size_t i = 0;
  for (t_atom_long x : v) atom_setlong(&atoms[i++], x);
  host::send(to, 0, gensym(selector), static_cast<long>(atoms.size()), atoms.data());
}

void editWhileResizing(const ObjectKind& kind, const Load& load) {
  const int kLeast = load.least, kMaxCount = load.most;
  std::ostream discard(nullptr);  // the lines themselves are not looked at
  host::beginRun(discard, 1);
  std::string reason;
  host::ObjectClass* cls = host::findClass(kind.cls, FLOCK_PLUGIN_DIR, &reason);
  ASSERT_NE(cls, nullptr) << reason;
  static Checker* checkerClass = [] {
    auto* c = new Checker;
    host::registerClass(c);
    return c;
  }();
  checkerClass->dim = kind.dim;
  checkerClass->leastCount = kLeast;
  checkerClass->maxCount = kMaxCount;
  checkerClass->answerEvery = kLeast > 0 ? 4099 : 97;  // about once a step of the large flocks
  checkerClass->lists = 0;
  checkerClass->bad = 0;

  t_atom args[2];
  atom_setlong(&args[0], kLeast + 8);
  atom_setlong(&args[1], 2);
  host::Instance* f = host::createInstance(cls, "f", 2, args);
  host::Instance* checker = host::createInstance(checkerClass, "c", 0, nullptr);
  ASSERT_NE(f, nullptr);
  ASSERT_NE(checker, nullptr);
  ASSERT_TRUE(host::connect(f, 0, checker, 0));
  ASSERT_TRUE(host::connect(f, 1, checker, 0));
  // With workers, a second flock steps on the main thread while f steps on the scheduler's:
  // two flocks at once on the one pool.
  t_atom gArgs[2];
  atom_setlong(&gArgs[0], kLeast + 100);
  atom_setlong(&gArgs[1], 0);
  host::Instance* g = load.workers.empty() ? nullptr : host::createInstance(cls, "g", 2, gArgs);
  checkerClass->flockInstance = f;

  const auto deadline = std::chrono::steady_clock::now() + kDuration;
  std::atomic<long> schedulerRounds{0};
  std::thread scheduler([&] {
    std::minstd_rand rng(7);
    while (std::chrono::steady_clock::now() < deadline) {
      const t_atom_long i = static_cast<t_atom_long>(rng() % (kMaxCount + 10)) - 5;
      host::send(f, 0, gensym("bang"), 0, nullptr);
      sendLongs(f, "set_pos", {i, 1, 2, 3});
      sendLongs(f, "set_dir", {i, 0, 1, 0});
      sendLongs(f, "set_speed", {i, 1});
      sendLongs(f, "set_speedinv", {i});
      sendLongs(f, "mode", {static_cast<t_atom_long>(rng() % 3)});
      if (rng() % 8 == 0) host::send(f, 0, gensym("reset"), 0, nullptr);
      if (rng() % 8 == 0) host::send(f, 0, gensym("dump"), 0, nullptr);
      if (rng() % 16 == 0) {
        sendLongs(f, "number", {static_cast<t_atom_long>(kLeast + rng() % (kMaxCount - kLeast))});
      }
      schedulerRounds.fetch_add(1);
    }
  });
  std::minstd_rand rng(11);
  long mainRounds = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    sendLongs(f, "number", {static_cast<t_atom_long>(kLeast + rng() % (kMaxCount - kLeast))});
    if (!load.workers.empty()) host::setWorkers(load.workers[mainRounds % load.workers.size()]);
    host::runDeferred();
    if (rng() % 4 == 0) host::send(f, 0, gensym("init"), 0, nullptr);
    if (rng() % 4 == 0) host::send(f, 0, gensym("bang"), 0, nullptr);
    if (g != nullptr) host::send(g, 0, gensym("bang"), 0, nullptr);
    sendLongs(f, "neighbors", {static_cast<t_atom_long>(rng() % 5)});
    ++mainRounds;
  }
  scheduler.join();
  host::runDeferred();
  host::send(f, 0, gensym("dump"), 0, nullptr);
  checkerClass->flockInstance = nullptr;
  host::endRun();

  EXPECT_EQ(checkerClass->bad.load(), 0);
  EXPECT_GT(checkerClass->lists.load(), 0);
  EXPECT_GT(schedulerRounds.load(), 0);
  EXPECT_GT(mainRounds, 0);
}

TEST_P(ListThreads, SchedulerEditsWhileMainResizes) {
  editWhileResizing(GetParam(), {0, 40, {}});
}

// Flocks of two or three parts, on the workers of a count that changes under them.
TEST_P(ListThreads, SchedulerStepsOnWorkersWhileMainResizesAndChangesTheirCount) {
  editWhileResizing(GetParam(), {4096, 6200, {3, 1, 2, 4, 3}});
}

INSTANTIATE_TEST_SUITE_P(Objects, ListThreads, testing::Values(kFlock3d, kFlock2d), printName);

}  // namespace
}  // namespace flocktest
