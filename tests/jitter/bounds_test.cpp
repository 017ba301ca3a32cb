// What matrix_calc may write into a matrix the host reshaped otherwise than asked: never
// more cells than the flock, the first dimension or the data hold, never past a cell's planes.
#include <vector>

#include "flockhost/testing.hpp"
#include "jit_support.hpp"

namespace jittest {
namespace {

TEST(Bounds, CellsToWriteStayInsideTheMatrix) {
  using flockhost::testing::matrixInfo;
  struct Case {
    const char* what;
    MatrixInfo info;
    int32_t boids;
    int64_t cells;
  };
  MatrixInfo noDims = matrixInfo(_jit_sym_float32, 3, {12});
  noDims.dimcount = 0;
  MatrixInfo tooManyDims = matrixInfo(_jit_sym_float32, 3, {12, 1});
  tooManyDims.dimcount = 40;
  for (int d = 2; d < JIT_MATRIX_MAX_DIMCOUNT; ++d) tooManyDims.dim[d] = 1;
  const Case cases[] = {
      {"as asked", matrixInfo(_jit_sym_float32, 3, {12, 1}), 12, 12},
      {"shorter first dimension", matrixInfo(_jit_sym_float32, 3, {5, 1}), 12, 5},
      {"longer first dimension", matrixInfo(_jit_sym_float32, 3, {20, 1}), 12, 12},
      {"one dimension", matrixInfo(_jit_sym_float32, 9, {30}), 30, 30},
      {"empty second dimension", matrixInfo(_jit_sym_float32, 3, {12, 0}), 12, 0},
      {"negative size", matrixInfo(_jit_sym_float32, 3, {-4, 1}), 12, 0},
      {"no planes", matrixInfo(_jit_sym_float32, 0, {12, 1}), 12, 0},
      {"not float32", matrixInfo(_jit_sym_char, 3, {12, 1}), 12, 0},
      {"no dimensions", noDims, 12, 0},
      {"dimension count beyond the record", tooManyDims, 12, 12},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(jitflock::cellsToWrite(c.info, c.boids), c.cells) << c.what;
  }
}

// Cells of fewer planes than the mode has get only the planes that fit, packed by the
// matrix's own plane count; nothing lands past the last cell.
TEST(Bounds, NarrowCellsGetTheirFirstPlanesOnly) {
  using Flock = flock::FlockRecord<3, jitflock::JitVariant>;
  using Boid = flock::BoidRecord<3, jitflock::JitVariant>;
  Boid boids[2] = {};
  for (int b = 0; b < 2; ++b) {
    for (int a = 0; a < 3; ++a) {
      boids[b].pos[a] = 10 * b + a + 1;
      boids[b].prevPos[a] = -(10 * b + a + 1);
    }
  }
  Flock f{};
  f.number = 2;
  f.boids = boids;
  f.radToDeg = 57.29577951308232;
  std::vector<float> data(2 * 4 + 1, -7.0f);
  jitflock::writeCells(f, 2, data.data(), 2, 4);
  EXPECT_EQ(data, (std::vector<float>{1, 2, 3, -1, 11, 12, 13, -11, -7}));
}

}  // namespace
}  // namespace jittest
