// Soak: two list objects, and two matrix objects each patched into a render object, driven
// for a bounded time from the main thread and a second thread at once with random parameter
// messages, resizes and output requests. A checker downstream of every outlet looks at each
// output as it arrives: list counts against `number`, matrix sizes against `number` and
// `mode`, and, in the run whose parameters stay within ten times the defaults, that every
// value is finite. Meant to be run under ThreadSanitizer as well.
//
// The list objects take messages from both threads at the same time, as they must. The matrix
// and render objects rely on the host to call them one at a time; the test keeps that promise
// with one lock per chain, as the host's own threads would.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <mutex>
#include <ostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "flockhost/host.hpp"
#include "jitapi.h"

namespace {

namespace host = flockhost::host;

constexpr auto kDuration = std::chrono::milliseconds(1500);

// Parameters of one run: within ten times the defaults, or anything a patch can send.
struct Range {
  bool bounded;
};

// One message with random values for a list object or a matrix object.
struct Message {
  std::string selector;
  std::vector<t_atom> atoms;
};

t_atom longAtom(t_atom_long v) {
  t_atom a;
  atom_setlong(&a, v);
  return a;
}
t_atom floatAtom(double v) {
  t_atom a;
  atom_setfloat(&a, v);
  return a;
}

// A parameter value: up to ten times DEFAULT (or ten when it is 0) in a bounded run, else
// anything from a table of troublesome values.
double value(std::minstd_rand& rng, Range range, double byDefault) {
  if (range.bounded) {
    const double top = 10.0 * (byDefault == 0.0 ? 1.0 : std::fabs(byDefault));
    return std::uniform_real_distribution<double>(byDefault < 0 ? -top : 0.0, top)(rng);
  }
  const double wild[] = {0.0,      -0.0,      -1.0, 1e-300, 1e300, -1e300,  NAN,
                         INFINITY, -INFINITY, 0.5,  2.0,    1e-6,  123456.0};
  return wild[rng() % std::size(wild)];
}

struct FloatParam {
  const char* name;
  double byDefault;
};
constexpr FloatParam kFloatParams[] = {
    {"minspeed", 0.15}, {"maxspeed", 0.25}, {"center", 0.25}, {"attract", 0.3},
    {"match", 0.1},     {"avoid", 0.1},     {"repel", 0.5},   {"edgedist", 0.5},
    {"speed", 0.1},     {"inertia", 0.2},   {"accel", 0.1},   {"prefdist", 0.25},
};

// Counts are kept small enough that a step stays cheap; an unbounded run also asks for counts
// the host refuses.
t_atom_long count(std::minstd_rand& rng, Range range) {
  if (range.bounded || rng() % 4 != 0) return static_cast<t_atom_long>(rng() % 121);
  const t_atom_long wild[] = {0, -4, 1, 2147483647, 100000000, -2147483648LL};
  return wild[rng() % std::size(wild)];
}

// A random parameter message that both kinds of flock object take (the matrix objects as
// attributes), not counting the resizes and output requests.
Message parameterMessage(std::minstd_rand& rng, Range range, int dim, bool matrix) {
  Message m;
  switch (rng() % 8) {
    case 0:
      m.selector = "neighbors";
      m.atoms = {longAtom(static_cast<t_atom_long>(rng() % 6) - (range.bounded ? 0 : 1))};
      break;
    case 1:
      m.selector = "mode";
      m.atoms = {longAtom(range.bounded ? rng() % 3 : static_cast<t_atom_long>(rng() % 5) - 1)};
      break;
    case 2: {
      m.selector = "flyrect";
      for (int k = 0; k < 2 * dim; ++k) m.atoms.push_back(floatAtom(value(rng, range, -1.0)));
      break;
    }
    case 3: {
      m.selector = "attractpt";
      for (int k = 0; k < dim; ++k) m.atoms.push_back(floatAtom(value(rng, range, -1.0)));
      break;
    }
    case 4: {
      // A per-boid edit: the matrix objects select the boid with `set` first.
      const t_atom_long boid = static_cast<t_atom_long>(rng() % 130) - 5;
      const char* const edits[] = {"set_pos", "set_dir", "set_speed", "set_speedinv"};
      m.selector = edits[rng() % 4];
      if (!matrix) m.atoms.push_back(longAtom(boid));
      const int values = m.selector == "set_speed" ? 1 : m.selector == "set_speedinv" ? 0 : dim;
      for (int k = 0; k < values; ++k) m.atoms.push_back(floatAtom(value(rng, range, -1.0)));
      if (matrix && m.selector == "set_speedinv") m.atoms.push_back(floatAtom(0.0));
      break;
    }
    default: {
      const FloatParam& p = kFloatParams[rng() % std::size(kFloatParams)];
      m.selector = p.name;
      m.atoms = {floatAtom(value(rng, range, p.byDefault))};
      break;
    }
  }
  return m;
}

void send(host::Instance* to, const Message& m) {
  host::send(to, 0, gensym(m.selector.c_str()), static_cast<long>(m.atoms.size()),
             m.atoms.empty() ? nullptr : m.atoms.data());
}
void send(host::Instance* to, const char* selector, std::vector<t_atom> atoms = {}) {
  send(to, Message{selector, std::move(atoms)});
}

// ---- The checker: receives lists, dumps and matrices ------------------------------------------

// What one thread has seen of the bang it is delivering: lists go out on the thread that
// banged, so each thread counts its own.
struct BangState {
  long lists = 0;
  long dumpedNumber = 0;
  bool dumped = false;
  bool consecutive = true;
};
thread_local BangState tBang;

// The checker of one chain. Inlet 0 takes a list object's lists and dump, or a matrix
// object's flock matrix; inlets 1 and 2 take the render object's two outputs.
class Checker final : public host::ObjectClass {
 public:
  Checker(const std::string& name, int dim, bool bounded)
      : ObjectClass(name), dim_(dim), bounded_(bounded) {}

  t_object* construct(long, const t_atom*) override {
    auto* x = static_cast<t_object*>(newobject(this));
    host::setInletCount(x, 3);
    return x;
  }
  void destruct(t_object*) override {}

  void receive(t_object*, long inlet, t_symbol* selector, long argc, const t_atom* argv) override {
    if (selector == gensym("list")) {
      checkList(argc, argv);
    } else if (selector == gensym("number")) {
      if (argc == 1 && argv[0].a_type == A_LONG) {
        tBang.dumpedNumber = argv[0].a_w.w_long;
        tBang.dumped = true;
      }
    } else if (selector == _jit_sym_jit_matrix) {
      if (inlet == 0) {
        checkFlockMatrix();
      } else {
        checkRenderOutput(inlet - 1);
      }
    }
  }

  void fail(const std::string& what) {
    std::lock_guard hold(mutex_);
    if (failures_.size() < 20) failures_.push_back(name() + ": " + what);
  }
  std::vector<std::string> failures() {
    std::lock_guard hold(mutex_);
    return failures_;
  }

  host::Instance* flock = nullptr;  // a matrix chain's objects
  host::Instance* render = nullptr;
  std::atomic<long> lists{0}, matrices{0}, renders{0};

 private:
  void checkList(long argc, const t_atom* argv) {
    lists.fetch_add(1);
    if (argc != 1 + dim_ && argc != 1 + 2 * dim_ && argc != 1 + 3 * dim_) {
      fail("a list of " + std::to_string(argc) + " atoms");
      return;
    }
    if (argv[0].a_type != A_LONG || argv[0].a_w.w_long != tBang.lists) tBang.consecutive = false;
    ++tBang.lists;
    for (long k = 1; k < argc; ++k) {
      if (argv[k].a_type != A_FLOAT) fail("a list atom that is no float");
      if (bounded_ && !std::isfinite(argv[k].a_w.w_float)) fail("a list value that is not finite");
    }
  }

  static MatrixInfo outputOf(host::Instance* inst, long n, const float** data) {
    void* mop = max_jit_obex_adornment_get(host::recordOf(inst), _jit_sym_jit_mop);
    void* list = jit_object_method(mop, _jit_sym_getoutputlist);
    void* m = jit_object_method(list, _jit_sym_getindex, n);
    MatrixInfo info{};
    jit_object_method(m, _jit_sym_getinfo, &info);
    *data = static_cast<const float*>(jit_object_method(m, _jit_sym_getdata));
    return info;
  }

  t_atom_long flockAttr(const char* name) const {
    return jit_attr_getlong(max_jit_obex_jitob_get(host::recordOf(flock)), gensym(name));
  }

  void checkFlockMatrix() {
    matrices.fetch_add(1);
    const t_atom_long number = flockAttr("number");
    const t_atom_long mode = flockAttr("mode");  // the char attribute: 0 ... 255
    // An unknown mode leaves the planes as the matrix had them (unknown before a first output).
    const int planes = mode <= 2 ? dim_ * static_cast<int>(mode + 1) : lastPlanes_;
    const float* data = nullptr;
    const MatrixInfo info = outputOf(flock, 0, &data);
    if (info.type != _jit_sym_float32 || info.dim[0] != number || info.dim[1] != 1 ||
        (planes > 0 && info.planecount != planes)) {
      fail("a flock matrix of " + std::to_string(info.dim[0]) + " cells and " +
           std::to_string(info.planecount) + " planes for number " + std::to_string(number) +
           " and mode " + std::to_string(mode));
    }
    lastPlanes_ = info.planecount;
    checkFinite(data, static_cast<size_t>(info.dim[0]) * static_cast<size_t>(info.planecount));
  }

  // Output 1: the quads, 3 planes; output 2: the corner pairs, 2 planes; both 4 x number.
  void checkRenderOutput(long output) {
    renders.fetch_add(1);
    const t_atom_long number = flockAttr("number");
    const float* data = nullptr;
    const MatrixInfo info = outputOf(render, output, &data);
    const int32_t planes = output == 0 ? 3 : 2;
    if (info.type != _jit_sym_float32 || info.dimcount != 2 || info.dim[0] != 4 ||
        info.dim[1] != number || info.planecount != planes) {
      fail("render output " + std::to_string(output + 1) + " of " + std::to_string(info.dim[0]) +
           " x " + std::to_string(info.dim[1]) + " cells and " + std::to_string(info.planecount) +
           " planes for number " + std::to_string(number));
    }
    checkFinite(data, 4 * static_cast<size_t>(info.dim[1]) * static_cast<size_t>(planes));
  }

  void checkFinite(const float* data, size_t values) {
    if (!bounded_ || !data) return;
    for (size_t i = 0; i < values; ++i) {
      if (!std::isfinite(data[i])) {
        fail("matrix value " + std::to_string(i) + " is not finite");
        return;
      }
    }
  }

  const int dim_;
  const bool bounded_;
  int lastPlanes_ = 0;  // the flock matrix's planes at its last output (one thread at a time)
  std::mutex mutex_;
  std::vector<std::string> failures_;
};

// ---- The patch and its drivers -------------------------------------------------------------

struct Chain {
  int dim = 3;
  bool matrix = false;
  host::Instance* flock = nullptr;
  Checker* checker = nullptr;
  std::mutex calls;  // a matrix chain: the host's one-at-a-time delivery
};

host::Instance* create(const std::string& cls, const std::string& name,
                       std::vector<t_atom> args = {}) {
  std::string reason;
  host::ObjectClass* c = host::findClass(cls, FLOCK_PLUGIN_DIR, &reason);
  EXPECT_NE(c, nullptr) << reason;
  return c ? host::createInstance(c, name, static_cast<long>(args.size()), args.data()) : nullptr;
}

// A list object with its checker at both outlets, or a matrix object into a render object
// with one checker for the flock matrix and both render outputs.
void makeChain(Chain& chain, const std::string& cls, int dim, bool bounded) {
  chain.dim = dim;
  chain.matrix = cls.rfind("jit.", 0) == 0;
  // A host-made class lives as long as the process; each run makes its own.
  static std::atomic<int> made{0};
  const std::string tag = cls + "_" + std::to_string(made.fetch_add(1));
  chain.checker = new Checker("soak.check." + tag, dim, bounded);
  host::registerClass(chain.checker);
  host::Instance* check = host::createInstance(chain.checker, "check_" + tag, 0, nullptr);
  ASSERT_NE(check, nullptr);
  if (!chain.matrix) {
    chain.flock = create(cls, tag, {longAtom(8), longAtom(2)});
    ASSERT_NE(chain.flock, nullptr);
    ASSERT_TRUE(host::connect(chain.flock, 0, check, 0));
    ASSERT_TRUE(host::connect(chain.flock, 1, check, 0));
    return;
  }
  chain.flock = create(cls, tag);
  host::Instance* render = create("kelp.jit.flockrender", "render_" + tag);
  ASSERT_TRUE(chain.flock && render);
  chain.checker->flock = chain.flock;
  chain.checker->render = render;
  ASSERT_TRUE(host::connect(chain.flock, 0, render, 0));
  ASSERT_TRUE(host::connect(chain.flock, 0, check, 0));
  ASSERT_TRUE(host::connect(render, 0, check, 1));
  ASSERT_TRUE(host::connect(render, 1, check, 2));
}

struct Soak {
  Range range;
  Chain chains[4];  // flock3d, flock2d, jit.flock3d -> render, jit.flock2d -> render
  // Odd while the main thread resizes a list object; counts every resize.
  std::atomic<long> resizing{0};
  std::chrono::steady_clock::time_point deadline;
};

// A bang, then a dump on the same thread: the lists must be as many as the dumped number
// whenever no resize can have run meanwhile.
void bangList(Soak& soak, Chain& chain) {
  tBang = BangState{};
  const long before = soak.resizing.load();
  send(chain.flock, "bang");
  send(chain.flock, "dump");
  const long after = soak.resizing.load();
  if (!tBang.consecutive) chain.checker->fail("lists out of index order");
  // A count of 0 or less is kept as given and sends no list.
  const long expected = std::max<long>(tBang.dumpedNumber, 0);
  if (before == after && before % 2 == 0 && (!tBang.dumped || tBang.lists != expected)) {
    chain.checker->fail(std::to_string(tBang.lists) + " lists for number " +
                        std::to_string(tBang.dumpedNumber));
  }
}

// Resizes run on the main thread (a count sent from the other thread is deferred to it).
template <class Fn>
void resizeOnMain(Soak& soak, Fn&& fn) {
  soak.resizing.fetch_add(1);
  fn();
  soak.resizing.fetch_add(1);
}

void driveList(Soak& soak, Chain& chain, std::minstd_rand& rng, bool main) {
  switch (rng() % 8) {
    case 0:
    case 1:
      bangList(soak, chain);
      break;
    case 2: {
      // List counts stay small: a step of the largest flock is too slow for a soak.
      const t_atom_long n = soak.range.bounded || rng() % 3 ? static_cast<t_atom_long>(rng() % 121)
                                                            : -static_cast<t_atom_long>(rng() % 5);
      if (main) {
        resizeOnMain(soak, [&] { send(chain.flock, "number", {longAtom(n)}); });
      } else {
        send(chain.flock, "number", {longAtom(n)});
      }
      break;
    }
    case 3:
      send(chain.flock, rng() % 2 ? "reset" : "init");
      break;
    default:
      send(chain.flock, parameterMessage(rng, soak.range, chain.dim, false));
      break;
  }
}

void driveMatrix(Soak& soak, Chain& chain, std::minstd_rand& rng) {
  std::lock_guard hold(chain.calls);
  switch (rng() % 8) {
    case 0:
    case 1:
      send(chain.flock, "bang");
      break;
    case 2:
      send(chain.flock, "number", {longAtom(count(rng, soak.range))});
      break;
    case 3:
      // Methods are deferred to the main thread when they come from the other one.
      send(chain.flock, rng() % 2 ? "reset" : "init");
      break;
    case 4: {
      host::Instance* render = chain.checker->render;
      if (rng() % 2) {
        send(render, "scale",
             {floatAtom(value(rng, soak.range, 1.0)), floatAtom(value(rng, soak.range, 1.0))});
      } else {
        send(render, "normalize", {longAtom(rng() % 2)});
      }
      break;
    }
    default: {
      const Message m = parameterMessage(rng, soak.range, chain.dim, true);
      if (m.selector.rfind("set_", 0) == 0) {
        send(chain.flock, "set", {longAtom(static_cast<t_atom_long>(rng() % 130) - 5)});
      }
      send(chain.flock, m);
      break;
    }
  }
}

void drive(Soak& soak, unsigned seed, bool main) {
  std::minstd_rand rng(seed);
  while (std::chrono::steady_clock::now() < soak.deadline) {
    Chain& chain = soak.chains[rng() % 4];
    if (chain.matrix) {
      driveMatrix(soak, chain, rng);
    } else {
      driveList(soak, chain, rng, main);
    }
    if (main && rng() % 4 == 0) {
      // Deferred work: list resizes and matrix methods sent from the other thread.
      std::scoped_lock hold(soak.chains[2].calls, soak.chains[3].calls);
      resizeOnMain(soak, [] { host::runDeferred(); });
    }
  }
}

void runSoak(bool bounded, unsigned seed) {
  std::ostream discard(nullptr);
  host::beginRun(discard, seed);
  Soak soak;
  soak.range = Range{bounded};
  makeChain(soak.chains[0], "flock3d", 3, bounded);
  makeChain(soak.chains[1], "flock2d", 2, bounded);
  makeChain(soak.chains[2], "jit.flock3d", 3, bounded);
  makeChain(soak.chains[3], "jit.flock2d", 2, bounded);
  soak.deadline = std::chrono::steady_clock::now() + kDuration;
  std::thread other([&] { drive(soak, seed * 2 + 1, false); });
  drive(soak, seed, true);
  other.join();
  host::runDeferred();
  host::endRun();

  for (Chain& chain : soak.chains) {
    testing::Test::RecordProperty(chain.checker->name() + " outputs",
                                  std::to_string(chain.checker->lists.load() +
                                                 chain.checker->matrices.load() +
                                                 chain.checker->renders.load()));
    EXPECT_EQ(chain.checker->failures(), std::vector<std::string>{});
    if (chain.matrix) {
      EXPECT_GT(chain.checker->matrices.load(), 0);
      EXPECT_GT(chain.checker->renders.load(), 0);
    } else {
      EXPECT_GT(chain.checker->lists.load(), 0);
    }
  }
}

TEST(Soak, ParametersWithinTenTimesTheDefaultsKeepEveryValueFinite) {
  runSoak(true, 5);
}

TEST(Soak, AnyParametersKeepCountsAndSizes) {
  runSoak(false, 9);
}

}  // namespace
