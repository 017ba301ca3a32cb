// kelp.jit.flockrender as loaded by the host: matrix_calc on host-made matrices (results,
// errors and lock states), and the attributes as a patch sets them.
#include "flock_render.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "flockhost/runner.hpp"
#include "flockhost/testing.hpp"

namespace {

namespace ht = flockhost::testing;

// Loads the render object into a host session and judges it from outside, by what it returns and
// what it leaves in matrices the tests made. The fixture creates the object with a script line,
// calc sends it matrix_calc with a list of inputs and a list of outputs, and the helpers read
// shape and cells back through the host's own methods. Owned frees its matrix or list through the
// host when it goes out of scope, while the object belongs to the session. The last tests set
// attributes by script line, then check fields, printed replies or the next quads.
struct FreeObject {
  void operator()(void* p) const {
    if (p) jit_object_free(p);
  }
};
using Owned = std::unique_ptr<void, FreeObject>;

constexpr float kUntouched = 7.25f;
// Four pairs, one for each vertex in the order the quad rows use: (1, 1), (1, 0), (0, 0), (0, 1).
// They do not depend on the input.
constexpr float kCorners[8] = {1, 1, 1, 0, 0, 0, 0, 1};

MatrixInfo infoOf(void* m) {
  MatrixInfo info{};
  jit_object_method(m, _jit_sym_getinfo, &info);
  return info;
}

// Null for a matrix without data, which the no-data test relies on. Callers ask again for each
// use, since matrix_calc may reshape the matrix in between.
char* dataOf(void* m) {
  return static_cast<char*>(jit_object_method(m, _jit_sym_getdata));
}

// The float32 values of row r (second dimension), as many as the row holds.
std::vector<float> rowOf(void* m, int32_t r) {
  const MatrixInfo info = infoOf(m);
  std::vector<float> v(static_cast<size_t>(info.dim[0]) * info.planecount);
  // Rows are found by their byte stride, so padding at the end of a row does not shift the next
  // one. The row number is widened before the multiplication, because an int32_t product could
  // already have overflowed by the time it was widened.
  std::memcpy(v.data(), dataOf(m) + static_cast<ptrdiff_t>(r) * info.dimstride[1],
              v.size() * sizeof(float));
  return v;
}

void fillFloats(void* m, float value) {
  const MatrixInfo info = infoOf(m);
  for (int32_t r = 0; r < info.dim[1]; ++r) {
    std::vector<float> v(static_cast<size_t>(info.dim[0]) * info.planecount, value);
    std::memcpy(dataOf(m) + static_cast<ptrdiff_t>(r) * info.dimstride[1], v.data(),
                v.size() * sizeof(float));
  }
}

// A one-row float32 matrix holding CELLS packed.
Owned flockMatrix(int32_t planes, const std::vector<float>& cells) {
  // CELLS must be a whole multiple of PLANES: six values at three planes make two boids, but a
  // remainder would be dropped from this count and still copied below, past the last cell.
  const auto boids = static_cast<int32_t>(cells.size()) / planes;
  Owned m(ht::newMatrix(ht::matrixInfo(_jit_sym_float32, planes, {boids})));
  if (m) std::memcpy(dataOf(m.get()), cells.data(), cells.size() * sizeof(float));
  return m;
}

class RenderCalc : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string reason;
    ASSERT_TRUE(session_.line("obj r kelp.jit.flockrender", &reason)) << reason;
    render_ = session_.jitObject("r");
    ASSERT_NE(render_, nullptr);
  }

  t_jit_err calc(void* inputs, void* outputs) {
    return jit_err_of(jit_object_method(render_, _jit_sym_matrix_calc, inputs, outputs));
  }
  t_jit_err calc(std::initializer_list<void*> inputs, std::initializer_list<void*> outputs) {
    Owned in(ht::newList(inputs)), out(ht::newList(outputs));
    return calc(in.get(), out.get());
  }

  // Must stay declared before session_: members are built in this order and destroyed in reverse,
  // so the stream outlives the session that prints to it.
  std::ostringstream console_;
  flockhost::Session session_{{FLOCK_PLUGIN_DIR, 1}, console_};
  void* render_ = nullptr;
};

// Whatever shape the outputs had, they become 4 x N float32 matrices: quads and corners.
TEST_F(RenderCalc, ShapesAndFillsBothOutputs) {
  // Two boids, (1, 2, 3) and (-4, 0.5, 0). At the default scale of 1 by 1 the first quad spans x
  // 0.5 to 1.5 and y 1.5 to 2.5 at z 3, the second x -4.5 to -3.5 and y 0 to 1 at z 0.
  const Owned in = flockMatrix(3, {1, 2, 3, -4, 0.5f, 0});
  const Owned out1(ht::newMatrix(ht::matrixInfo(_jit_sym_char, 1, {7})));
  const Owned out2(ht::newMatrix(ht::matrixInfo(_jit_sym_float64, 4, {2, 3, 2})));
  ASSERT_TRUE(in && out1 && out2);

  EXPECT_EQ(calc({in.get()}, {out1.get(), out2.get()}), kJitErrNone);

  for (auto [m, planes] : {std::pair{out1.get(), 3}, std::pair{out2.get(), 2}}) {
    const MatrixInfo info = infoOf(m);
    EXPECT_EQ(info.type, _jit_sym_float32);
    EXPECT_EQ(info.dimcount, 2);
    EXPECT_EQ(info.dim[0], 4);
    EXPECT_EQ(info.dim[1], 2);
    EXPECT_EQ(info.planecount, planes);
  }
  EXPECT_EQ(rowOf(out1.get(), 0),
            (std::vector<float>{0.5f, 1.5f, 3, 0.5f, 2.5f, 3, 1.5f, 2.5f, 3, 1.5f, 1.5f, 3}));
  EXPECT_EQ(rowOf(out1.get(), 1),
            (std::vector<float>{-4.5f, 0, 0, -4.5f, 1, 0, -3.5f, 1, 0, -3.5f, 0, 0}));
  for (int32_t r = 0; r < 2; ++r) {
    EXPECT_EQ(rowOf(out2.get(), r), std::vector<float>(std::begin(kCorners), std::end(kCorners)));
  }
}

// The lock states of input, output 1 and output 2 before and after are the same.
TEST_F(RenderCalc, RestoresEveryLockState) {
  const Owned in = flockMatrix(2, {0, 0});
  const Owned out1(ht::newMatrix(ht::matrixInfo(_jit_sym_float32, 3, {4, 1})));
  const Owned out2(ht::newMatrix(ht::matrixInfo(_jit_sym_float32, 2, {4, 1})));
  // Only output 1 starts locked, so unlocking everything at the end, instead of putting each state
  // back, would fail the check.
  jit_object_method(out1.get(), _jit_sym_lock, 1L);
  EXPECT_EQ(calc({in.get()}, {out1.get(), out2.get()}), kJitErrNone);
  EXPECT_EQ(ht::lockState(in.get()), 0);
  EXPECT_EQ(ht::lockState(out1.get()), 1);
  EXPECT_EQ(ht::lockState(out2.get()), 0);
}

// When several matrices lack data the input's code wins, as the case where none has any shows.
struct NoDataCase {
  const char* name;
  bool inputHasData, out1HasData, out2HasData;
  t_jit_err expected;
};
void PrintTo(const NoDataCase& c, std::ostream* os) {
  *os << c.name;
}

class RenderNoData : public RenderCalc, public ::testing::WithParamInterface<NoDataCase> {};

TEST_P(RenderNoData, GivesTheCodeAndRestoresTheLocks) {
  const NoDataCase& c = GetParam();
  auto make = [](bool hasData, const MatrixInfo& info) {
    return Owned(hasData ? ht::newMatrix(info) : ht::newMatrixWithoutData(info));
  };
  const Owned in = make(c.inputHasData, ht::matrixInfo(_jit_sym_float32, 3, {12}));
  const Owned out1 = make(c.out1HasData, ht::matrixInfo(_jit_sym_float32, 3, {4, 12}));
  const Owned out2 = make(c.out2HasData, ht::matrixInfo(_jit_sym_float32, 2, {4, 12}));
  ASSERT_TRUE(in && out1 && out2);
  // Mixed states, so that a lock left taken or a state restored to the wrong matrix shows.
  jit_object_method(in.get(), _jit_sym_lock, 1L);
  if (c.out1HasData) fillFloats(out1.get(), kUntouched);
  if (c.out2HasData) fillFloats(out2.get(), kUntouched);

  EXPECT_EQ(calc({in.get()}, {out1.get(), out2.get()}), c.expected);

  EXPECT_EQ(ht::lockState(in.get()), 1);
  EXPECT_EQ(ht::lockState(out1.get()), 0);
  EXPECT_EQ(ht::lockState(out2.get()), 0);
  for (void* m : {out1.get(), out2.get()}) {
    // Only matrices with data can be read back. When output 2 is the one without data, output 1 is
    // still usable, yet it must stay unwritten all the same.
    if (!dataOf(m)) continue;
    for (int32_t r = 0; r < 12; ++r) {
      for (float v : rowOf(m, r)) ASSERT_EQ(v, kUntouched) << "nothing is written";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Matrices, RenderNoData,
    ::testing::Values(NoDataCase{"InputWithoutData", false, true, true, kJitErrInvalidInput},
                      NoDataCase{"NothingHasData", false, false, false, kJitErrInvalidInput},
                      NoDataCase{"Output1WithoutData", true, false, true, kJitErrInvalidOutput},
                      NoDataCase{"Output2WithoutData", true, true, false, kJitErrInvalidOutput}),
    [](const auto& info) { return std::string(info.param.name); });

// A missing object or matrix is refused before anything is locked.
TEST_F(RenderCalc, MissingMatricesLockNothing) {
  const Owned in = flockMatrix(3, {0, 0, 0});
  const Owned out1(ht::newMatrix(ht::matrixInfo(_jit_sym_float32, 3, {4, 1})));
  const Owned out2(ht::newMatrix(ht::matrixInfo(_jit_sym_float32, 2, {4, 1})));
  const Owned empty(ht::newList({}));
  const Owned ins(ht::newList({in.get()}));
  const Owned outs(ht::newList({out1.get(), out2.get()}));
  const Owned oneOut(ht::newList({out1.get()}));
  const Owned nullFirst(ht::newList({nullptr, out2.get()}));

  EXPECT_EQ(calc(ins.get(), oneOut.get()), kJitErrInvalidPtr);
  EXPECT_EQ(calc(ins.get(), nullFirst.get()), kJitErrInvalidPtr);
  EXPECT_EQ(calc(empty.get(), outs.get()), kJitErrInvalidPtr);
  EXPECT_EQ(calc(nullptr, outs.get()), kJitErrInvalidPtr);
  EXPECT_EQ(calc(ins.get(), nullptr), kJitErrInvalidPtr);
  for (void* m : {in.get(), out1.get(), out2.get()}) EXPECT_EQ(ht::lockState(m), 0);
  EXPECT_EQ(infoOf(out1.get()).dim[1], 1) << "outputs are not reshaped";
}

// One matrix given as both outputs ends as output 2; no quad row is written by output 1's
// earlier shape, which no longer fits it.
TEST_F(RenderCalc, OneMatrixAsBothOutputsEndsAsOutput2) {
  const Owned in = flockMatrix(3, {0, 0, 0, 1, 1, 1, 2, 2, 2, 3, 3, 3});
  const Owned out(ht::newMatrix(ht::matrixInfo(_jit_sym_float32, 3, {4, 4})));
  ASSERT_TRUE(in && out);
  EXPECT_EQ(calc({in.get()}, {out.get(), out.get()}), kJitErrNone);
  const MatrixInfo info = infoOf(out.get());
  // Output 2's shape is the one that lasts. Its rows hold 4 cells of 2 planes, 8 values, too few
  // for the 12 of a quad.
  EXPECT_EQ(info.planecount, 2);
  EXPECT_EQ(info.dim[1], 4);
  for (int32_t r = 0; r < 4; ++r) {
    EXPECT_EQ(rowOf(out.get(), r), std::vector<float>(std::begin(kCorners), std::end(kCorners)));
  }
}

// An input that is also output 2 is reshaped before its cells are read: the quads come from
// the matrix it became (two zero planes per cell), not from the nine planes it had, which
// would be read past its new end.
TEST_F(RenderCalc, InputGivenAsOutput2IsReadAsItBecame) {
  // Thirty-six values at nine planes make four boids, so the 4 cells across of its new shape still
  // call for four quads.
  const Owned in = flockMatrix(9, std::vector<float>(36, 0.25f));
  const Owned out1(ht::newMatrix(ht::matrixInfo(_jit_sym_float32, 3, {4, 4})));
  ASSERT_TRUE(in && out1);
  EXPECT_EQ(calc({in.get()}, {out1.get(), in.get()}), kJitErrNone);
  // The quad of a boid at the origin. It also fixes the order of work: had the corners been
  // written first, cell 0 would hold (1, 1) and its quad would span 0.5 to 1.5.
  const std::vector<float> zeroCellQuad = {-0.5f, -0.5f, 0, -0.5f, 0.5f,  0,
                                           0.5f,  0.5f,  0, 0.5f,  -0.5f, 0};
  for (int32_t r = 0; r < 4; ++r) EXPECT_EQ(rowOf(out1.get(), r), zeroCellQuad) << r;
}

struct UnreadableCase {
  const char* name;
  // A pointer to the symbol variable, not the symbol itself, so its value is read when the test
  // runs and not when the table is built.
  t_symbol** type;
  int32_t planes;
};
void PrintTo(const UnreadableCase& c, std::ostream* os) {
  *os << c.name;
}

class RenderUnreadable : public RenderCalc, public ::testing::WithParamInterface<UnreadableCase> {};

// An input the geometry cannot read leaves the quads alone, but the corners are still made.
TEST_P(RenderUnreadable, LeavesOutput1AndFillsOutput2) {
  const UnreadableCase& c = GetParam();
  const Owned in(ht::newMatrix(ht::matrixInfo(*c.type, c.planes, {3})));
  const Owned out1(ht::newMatrix(ht::matrixInfo(_jit_sym_float32, 3, {4, 3})));
  // Output 2 takes no type restriction, so the host's links hand it over shaped as the input.
  const Owned out2(ht::newMatrix(ht::matrixInfo(*c.type, c.planes, {3})));
  ASSERT_TRUE(in && out1 && out2);
  fillFloats(out1.get(), kUntouched);

  EXPECT_EQ(calc({in.get()}, {out1.get(), out2.get()}), kJitErrNone);

  for (int32_t r = 0; r < 3; ++r) {
    EXPECT_EQ(rowOf(out1.get(), r), std::vector<float>(12, kUntouched));
    EXPECT_EQ(rowOf(out2.get(), r), std::vector<float>(std::begin(kCorners), std::end(kCorners)));
  }
}

// Five planes match no layout. Three planes would, so the char case is turned away by its type
// alone.
INSTANTIATE_TEST_SUITE_P(Inputs, RenderUnreadable,
                         ::testing::Values(UnreadableCase{"FivePlanes", &_jit_sym_float32, 5},
                                           UnreadableCase{"CharCells", &_jit_sym_char, 3}),
                         [](const auto& info) { return std::string(info.param.name); });

FlockRender& recordOf(flockhost::Session& s, const char* name) {
  return *static_cast<FlockRender*>(s.jitObject(name));
}

TEST_F(RenderCalc, NewObjectHasItsDefaults) {
  const FlockRender& x = recordOf(session_, "r");
  EXPECT_EQ(x.scale[0], 1.0f);
  EXPECT_EQ(x.scale[1], 1.0f);
  EXPECT_EQ(x.scaleCount, 2);
  EXPECT_EQ(x.normalize, 0);
  ASSERT_TRUE(session_.line("r getscale"));
  ASSERT_TRUE(session_.line("r getnormalize"));
  // The replies come from outlet 2, after the two matrix outlets 0 and 1. Comparing the whole
  // console also shows that creating the object printed nothing.
  EXPECT_EQ(console_.str(), "r 2: scale 1.0 1.0\nr 2: normalize 0\n");
}

TEST_F(RenderCalc, BoxArgumentsApplyBeforeTheFirstMatrix) {
  ASSERT_TRUE(session_.line("obj s kelp.jit.flockrender @scale 0.2 0.5 @normalize 1"));
  const FlockRender& x = recordOf(session_, "s");
  EXPECT_EQ(x.scale[0], 0.2f);
  EXPECT_EQ(x.scale[1], 0.5f);
  EXPECT_EQ(x.normalize, 1);
}

TEST_F(RenderCalc, AttributeMessagesTakeEffectWithTheNextMatrix) {
  ASSERT_TRUE(session_.line("r scale 2 4"));
  const Owned in = flockMatrix(3, {1, 2, 3});
  const Owned out1(ht::newMatrix(ht::matrixInfo(_jit_sym_float32, 3, {4, 1})));
  const Owned out2(ht::newMatrix(ht::matrixInfo(_jit_sym_float32, 2, {4, 1})));
  EXPECT_EQ(calc({in.get()}, {out1.get(), out2.get()}), kJitErrNone);
  // Scale is width then length: around (1, 2, 3) a width of 2 gives x 0 to 2, a length of 4 gives
  // y 0 to 4, and z stays 3.
  EXPECT_EQ(rowOf(out1.get(), 0), (std::vector<float>{0, 0, 3, 0, 4, 3, 2, 4, 3, 2, 0, 3}));
}

}  // namespace
