// matrix_calc and the per-boid attributes against the Jitter object itself: host-made
// matrices (one without data among them) and the flock record read directly.
#include <cmath>
#include <cstring>
#include <sstream>
#include <type_traits>

#include "flockhost/testing.hpp"
#include "jit_support.hpp"

namespace jittest {
namespace {

template <class Dim>
class Direct : public testing::Test {
 protected:
  static constexpr int D = Dim::value;
  using Record = jitflock::JitFlock<D>;

  Direct() : session_(flockhost::RunOptions{FLOCK_PLUGIN_DIR, 1}, out_) {}

  // Instance j of the object with ARGS; its Jitter object.
  Record& make(std::string_view args = "") {
    std::string reason;
    const std::string line = create(D == 3 ? kSpatial : kPlanar, args);
    EXPECT_TRUE(session_.line(line.substr(0, line.size() - 1), &reason)) << reason;
    auto* x = static_cast<Record*>(session_.jitObject("j"));
    EXPECT_NE(x, nullptr);
    return *x;
  }
  void send(std::string_view text) {
    std::string reason;
    EXPECT_TRUE(session_.line(text, &reason)) << text << ": " << reason;
  }
  static t_jit_err calc(Record& x, void* outputs) {
    return jit_err_of(jit_object_method(&x, _jit_sym_matrix_calc, nullptr, outputs));
  }
  // The whole boid array, to compare before and after.
  static std::vector<unsigned char> boidBytes(const Record& x) {
    const auto* p = reinterpret_cast<const unsigned char*>(x.flock.boids);
    return {p, p + sizeof(*x.flock.boids) * static_cast<size_t>(x.flock.number)};
  }
  static bool freshlySeeded(const Record& x) {
    for (int32_t i = 0; i < x.flock.number; ++i) {
      const auto& b = x.flock.boids[i];
      if (b.boidSpeed != 0.2) return false;
      for (int a = 0; a < D; ++a) {
        if (b.prevDir[a] != 0.0 || b.pos[a] != b.prevPos[a]) return false;
      }
    }
    return true;
  }

  std::ostringstream out_;
  flockhost::Session session_;
};

using Dims = testing::Types<std::integral_constant<int, 3>, std::integral_constant<int, 2>>;
class DimName {
 public:
  template <class T>
  static std::string GetName(int) {
    return T::value == 3 ? "spatial" : "planar";
  }
};
TYPED_TEST_SUITE(Direct, Dims, DimName);

// A matrix without data: the error, the lock as it was before, and a flock that has not moved.
TYPED_TEST(Direct, MatrixWithoutDataGivesInvalidOutputAndRestoresTheLock) {
  auto& x = this->make();
  for (const long priorLock : {0L, 1L}) {
    void* m = flockhost::testing::newMatrixWithoutData(
        flockhost::testing::matrixInfo(_jit_sym_float32, TestFixture::D, {12, 1}));
    void* list = flockhost::testing::newList({m});
    jit_object_method(m, _jit_sym_lock, priorLock);
    const auto before = this->boidBytes(x);
    double centre[TestFixture::D];
    std::memcpy(centre, x.flock.centerPt, sizeof centre);

    EXPECT_EQ(this->calc(x, list), kJitErrInvalidOutput);
    EXPECT_EQ(flockhost::testing::lockState(m), priorLock);
    EXPECT_EQ(this->boidBytes(x), before);
    EXPECT_EQ(std::memcmp(centre, x.flock.centerPt, sizeof centre), 0);
    jit_object_free(list);
    jit_object_free(m);
  }
}

TYPED_TEST(Direct, MissingOutputMatrixGivesInvalidPointer) {
  auto& x = this->make();
  const auto before = this->boidBytes(x);
  void* empty = flockhost::testing::newList({nullptr});
  EXPECT_EQ(this->calc(x, empty), kJitErrInvalidPtr);
  EXPECT_EQ(this->calc(x, nullptr), kJitErrInvalidPtr);
  EXPECT_EQ(this->boidBytes(x), before);
  jit_object_free(empty);
}

// Whatever shape the host's matrix had, it leaves float32, number × 1, planes by mode, every
// cell written, and the lock as it found it.
TYPED_TEST(Direct, ReshapesAnyMatrixAndFillsEveryCell) {
  constexpr int D = TestFixture::D;
  auto& x = this->make("@mode 2 @number 7");
  void* m =
      flockhost::testing::newMatrix(flockhost::testing::matrixInfo(_jit_sym_char, 4, {3, 5, 2}));
  ASSERT_NE(m, nullptr);
  void* list = flockhost::testing::newList({m});
  EXPECT_EQ(this->calc(x, list), kJitErrNone);
  EXPECT_EQ(flockhost::testing::lockState(m), 0);
  MatrixInfo info{};
  jit_object_method(m, _jit_sym_getinfo, &info);
  EXPECT_EQ(info.type, _jit_sym_float32);
  EXPECT_EQ(info.planecount, 3 * D);
  EXPECT_EQ(info.dim[0], 7);
  EXPECT_EQ(info.dim[1], 1);
  const auto* data = static_cast<const float*>(jit_object_method(m, _jit_sym_getdata));
  ASSERT_NE(data, nullptr);
  for (int i = 0; i < 7; ++i) {
    for (int a = 0; a < D; ++a) {
      EXPECT_EQ(data[i * 3 * D + a], static_cast<float>(x.flock.boids[i].pos[a]));
      EXPECT_EQ(data[i * 3 * D + D + a], static_cast<float>(x.flock.boids[i].prevPos[a]));
    }
  }
  jit_object_free(list);
  jit_object_free(m);
}

// An unknown mode: the flock steps, the matrix takes number cells with its own planes, and
// not a cell is written.
TYPED_TEST(Direct, UnknownModeStepsAndWritesNothing) {
  auto& x = this->make("@mode 7 @number 5");
  void* m =
      flockhost::testing::newMatrix(flockhost::testing::matrixInfo(_jit_sym_float32, 5, {5, 1}));
  void* list = flockhost::testing::newList({m});
  auto* data = static_cast<float*>(jit_object_method(m, _jit_sym_getdata));
  ASSERT_NE(data, nullptr);
  for (int i = 0; i < 25; ++i) data[i] = -7.0f;
  const auto before = this->boidBytes(x);

  EXPECT_EQ(this->calc(x, list), kJitErrNone);
  MatrixInfo info{};
  jit_object_method(m, _jit_sym_getinfo, &info);
  EXPECT_EQ(info.planecount, 5);
  EXPECT_EQ(info.dim[0], 5);
  data = static_cast<float*>(jit_object_method(m, _jit_sym_getdata));
  for (int i = 0; i < 25; ++i) EXPECT_EQ(data[i], -7.0f) << i;
  EXPECT_NE(this->boidBytes(x), before);
  jit_object_free(list);
  jit_object_free(m);
}

TYPED_TEST(Direct, SetBeyondTheFlockEditsTheLastBoid) {
  auto& x = this->make();
  this->send("j set 50");
  this->send("j set_speed 0.7");
  EXPECT_EQ(x.selectedBoid, 50);
  EXPECT_EQ(x.flock.boids[11].boidSpeed, 0.7);
  for (int i = 0; i < 11; ++i) EXPECT_EQ(x.flock.boids[i].boidSpeed, 0.2) << i;

  // A flock made smaller after the choice: the edit still lands on its last boid.
  this->send("j set 8");
  this->send("j number 3");
  this->send("j set_speed 0.9");
  EXPECT_EQ(x.flock.boids[2].boidSpeed, 0.9);
  this->send("j set -4");
  this->send("j set_speed 0.3");
  EXPECT_EQ(x.selectedBoid, 0);
  EXPECT_EQ(x.flock.boids[0].boidSpeed, 0.3);
}

TYPED_TEST(Direct, SetDirIsStoredAsGivenAndTheNextStepNormalisesIt) {
  constexpr int D = TestFixture::D;
  auto& x = this->make();
  this->send("j set 4");
  this->send(D == 3 ? "j set_dir 3 0 0" : "j set_dir 3 0");
  const auto& b = x.flock.boids[4];
  for (int a = 0; a < D; ++a) {
    EXPECT_EQ(b.dir[a], a == 0 ? 3.0 : 0.0);
    EXPECT_EQ(b.prevDir[a], a == 0 ? 3.0 : 0.0);
  }
  this->send("j bang");
  double sq = 0;
  for (int a = 0; a < D; ++a) sq += b.dir[a] * b.dir[a];
  EXPECT_NEAR(std::sqrt(sq), 1.0, 1e-6);
  EXPECT_EQ(b.prevDir[0], 3.0);
}

TYPED_TEST(Direct, NumberReseedsEveryBoidEvenWhenUnchanged) {
  auto& x = this->make();
  this->send("j bang");
  this->send("j bang");
  EXPECT_FALSE(this->freshlySeeded(x));
  const auto stepped = this->boidBytes(x);
  this->send("j number 12");
  EXPECT_EQ(x.flock.number, 12);
  EXPECT_TRUE(this->freshlySeeded(x));
  EXPECT_NE(this->boidBytes(x), stepped);
}

TYPED_TEST(Direct, InitGivesTwelveFreshBoidsAfterALargeFlock) {
  auto& x = this->make("@mode 1");
  this->send("j number 100");
  this->send("j bang");
  this->send("j init");
  EXPECT_EQ(x.flock.number, 12);
  EXPECT_EQ(x.flock.mode, 1);
  EXPECT_TRUE(this->freshlySeeded(x));
}

// neighbors -3 is stored as given and switches the neighbour rules off: every boid then
// moves at minspeed.
TYPED_TEST(Direct, NegativeNeighborsSwitchTheNeighbourRulesOff) {
  auto& x = this->make("@neighbors -3");
  EXPECT_EQ(x.flock.neighbors, -3);
  this->send("j bang");
  for (int i = 0; i < 12; ++i) EXPECT_EQ(x.flock.boids[i].boidSpeed, 0.15) << i;
}

// number and init whose array cannot be had: the message, and count, boids and parameters
// as they were.
TYPED_TEST(Direct, AnArrayThatCannotBeHadLeavesTheFlockAsItWas) {
  const std::string patch = TestFixture::D == 3 ? "jit.flock3d" : "jit.flock2d";
  struct Case {
    size_t blockLimit;  // 0: the host's own
    const char* message;
    const char* expected;
  };
  const Case cases[] = {
      {0, "j number 2147483647", "could not allocate 2147483647 boids"},
      {0, "j number 9000000000", "could not allocate 2147483647 boids"},
      // An array a machine might still give, but only by most of its memory.
      {0, "j number 40000000", "could not allocate 40000000 boids"},
      {4096, "j number 100", "could not allocate 100 boids"},
      {256, "j init", "could not allocate 12 boids"},
  };
  auto& x = this->make("@number 5 @minspeed 0.5");
  for (const auto& c : cases) {
    const auto before = this->boidBytes(x);
    const size_t hostLimit = flockhost::testing::setBlockLimit(c.blockLimit);
    this->send(c.message);
    flockhost::testing::setBlockLimit(hostLimit);
    EXPECT_EQ(x.flock.number, 5) << c.message;
    EXPECT_EQ(x.flock.minspeed, 0.5) << c.message;
    EXPECT_EQ(this->boidBytes(x), before) << c.message;
    EXPECT_NE(this->out_.str().find("error: " + patch + ": " + c.expected), std::string::npos)
        << this->out_.str();
  }
}

// The object's own output matrix without data: the wrapper reports the code, sends nothing,
// and the flock has not moved; the lock is as it was.
TYPED_TEST(Direct, OutputWithoutDataIsReportedAndNothingIsSent) {
  auto& x = this->make();
  void* mop = max_jit_obex_adornment_get(this->session_.object("j"), _jit_sym_jit_mop);
  ASSERT_NE(mop, nullptr);
  void* m =
      jit_object_method(jit_object_method(mop, _jit_sym_getoutputlist), _jit_sym_getindex, 0L);
  ASSERT_NE(m, nullptr);
  flockhost::testing::setMatrixWithoutData(m, true);
  const auto before = this->boidBytes(x);
  const long lock = flockhost::testing::lockState(m);
  this->out_.str("");
  this->send("j bang");
  const std::string patch = TestFixture::D == 3 ? "jit.flock3d" : "jit.flock2d";
  EXPECT_EQ(this->out_.str(), "error: " + patch + ": INVO\n");
  EXPECT_EQ(this->boidBytes(x), before);
  EXPECT_EQ(flockhost::testing::lockState(m), lock);

  flockhost::testing::setMatrixWithoutData(m, false);
  this->send("j bang");
  EXPECT_NE(this->out_.str().find("j 0: jit_matrix float32"), std::string::npos);
  EXPECT_NE(this->boidBytes(x), before);
}

// A new object whose first twelve boids cannot be had is not made.
TYPED_TEST(Direct, AnObjectWithoutItsBoidsIsNotMade) {
  const std::string patch = TestFixture::D == 3 ? "jit.flock3d" : "jit.flock2d";
  std::string reason;
  const size_t hostLimit = flockhost::testing::setBlockLimit(1024);
  this->session_.line("obj j " + patch, &reason);
  flockhost::testing::setBlockLimit(hostLimit);
  EXPECT_EQ(this->session_.object("j"), nullptr);
  const std::string out = this->out_.str();
  EXPECT_NE(out.find("error: " + patch + ": could not allocate 12 boids\nerror: " + patch +
                     ": could not allocate object\n"),
            std::string::npos)
      << out;
}

}  // namespace
}  // namespace jittest
