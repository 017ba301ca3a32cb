// The quad geometry on its own: every layout, both normalize modes, the degenerate moves,
// the exact single-precision roundings, and the bounds of what it writes.
#include "quad_vertices.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <initializer_list>
#include <optional>
#include <vector>

namespace {

// Types are told apart through these two symbols: kHost carries the address of float32Sym, and the
// char cases pass the address of charSym in its place.
t_symbol float32Sym{"float32"};
t_symbol charSym{"char"};
// The root is taken in double and must stay so: the rounding cases in the table expect float sums
// rooted in double, bit for bit.
const GeometryServices kHost{&float32Sym, [](double v) { return std::sqrt(v); }};

// Exactly representable in binary, so EXPECT_EQ can find it again, and equal to no corner value
// expected in these tests; a value that was written cannot pass for one left alone.
constexpr float kUntouched = 7.25f;  // what output 1 holds before the call
using Row = std::array<float, kQuadFloats>;

// Builds just the attributes the geometry tests vary; x{} zeroes the rest. Width goes to scale[0]
// and length to scale[1], and scaleCount says that both are set.
FlockRender record(float width, float length, char normalize) {
  FlockRender x{};
  x.scale[0] = width;
  x.scale[1] = length;
  x.scaleCount = 2;
  x.normalize = normalize;
  return x;
}

// An input of TYPE: PLANES planes, the first DIMS of SIZES.
MatrixInfo inputInfo(t_symbol* type, int32_t planes, int32_t dims,
                     std::initializer_list<int32_t> sizes) {
  MatrixInfo info{};
  info.type = type;
  info.planecount = planes;
  // Set apart from the number of sizes on purpose: the test without dimensions passes 0 here while
  // dim[0] still holds 1.
  info.dimcount = dims;
  // Nothing checks the length, so the caller must pass no more sizes than dim has entries. Entries
  // not given stay 0 from info{}.
  std::copy(sizes.begin(), sizes.end(), info.dim);
  return info;
}

// One boid through quadVertices into a one-row output; the row as it is afterwards.
Row runOne(const FlockRender& x, const std::vector<float>& cell, t_symbol* type = &float32Sym,
           int32_t dimCount = 1) {
  // std::array leaves its floats uninitialised here, so the fill must come before the call;
  // without it a row that is not written would hold indeterminate values.
  Row out;
  out.fill(kUntouched);
  // The plane count is the cell's own length, so a case picks its layout by how many values it
  // lists. The output is one tightly packed row, its stride being the bytes of a Row.
  quadVertices(x, kHost, inputInfo(type, static_cast<int32_t>(cell.size()), dimCount, {1}),
               cell.data(), OutputRows{reinterpret_cast<char*>(out.data()), sizeof(Row), 1});
  return out;
}

struct VertexCase {
  const char* name;
  std::vector<float> cell;  // its size is the plane count
  // Without a previous position, width spans x and length spans y: {1, 2, 3} at 2 by 4 gives x
  // from 0 to 2 and y from 0 to 4. With one, length runs along the move and width across it.
  float width, length;
  // For a boid that moved, 1 keeps width and length as given and 0 multiplies both by the distance
  // moved. The move from (0, 0) to (2, 0) at scale 1 by 1 is drawn about its midpoint (1, 0):
  // normalized, x runs from 0.5 to 1.5 and y from -0.5 to 0.5; stretched, x runs from 0 to 2 and y
  // from -1 to 1.
  char normalize;
  std::optional<Row> expected;  // none: the row keeps what it held
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// VertexCase. Failures then show the case's name instead of a dump of the struct's bytes.
void PrintTo(const VertexCase& c, std::ostream* os) {
  *os << c.name;
}

class QuadVerticesTable : public ::testing::TestWithParam<VertexCase> {};

// Each case runs through runOne and is compared without tolerance, since the last bit of the
// single-precision rounding is part of what is tested.
TEST_P(QuadVerticesTable, WritesTheExpectedCorners) {
  const VertexCase& c = GetParam();
  const Row got = runOne(record(c.width, c.length, c.normalize), c.cell);
  Row want;
  if (c.expected) {
    want = *c.expected;
  } else {
    // A case without expected corners demands that the whole row still holds the fill value, so
    // even a partial write fails.
    want.fill(kUntouched);
  }
  for (int k = 0; k < kQuadFloats; ++k) {
    // A NaN would fail the equality below too, as it equals nothing; this check makes the failure
    // say so.
    EXPECT_FALSE(std::isnan(got[k])) << "value " << k;
    // Three values make a vertex, so value 7 is reported as vertex 2, coordinate 1 (its y).
    // Equality treats -0 and 0 as the same, so the sign of a zero is not tested.
    EXPECT_EQ(got[k], want[k]) << "vertex " << k / 3 << " coordinate " << k % 3;
  }
}

// clang-format off
const VertexCase kCases[] = {
    // Positions only: an axis-aligned quad centred on the boid, z copied.
    {"TwoPlanesAtOrigin", {0, 0}, 1, 1, 0,
     Row{-0.5f, -0.5f, 0,  -0.5f, 0.5f, 0,  0.5f, 0.5f, 0,  0.5f, -0.5f, 0}},
    {"TwoPlanesIgnoreNormalize", {0, 0}, 1, 1, 1,
     Row{-0.5f, -0.5f, 0,  -0.5f, 0.5f, 0,  0.5f, 0.5f, 0,  0.5f, -0.5f, 0}},
    {"ThreePlanesScaled", {1, 2, 3}, 2, 4, 0,
     Row{0, 0, 3,  0, 4, 3,  2, 4, 3,  2, 0, 3}},
    // Planar motion.
    {"FourPlanesUnitMoveNormalized", {0, 0, 1, 0}, 1, 1, 1,
     Row{0, 0.5f, 0,  0, -0.5f, 0,  1, -0.5f, 0,  1, 0.5f, 0}},
    {"FourPlanesUnitMoveStretched", {0, 0, 1, 0}, 1, 1, 0,
     Row{0, 0.5f, 0,  0, -0.5f, 0,  1, -0.5f, 0,  1, 0.5f, 0}},
    {"FourPlanesLongMoveNormalized", {0, 0, 2, 0}, 1, 1, 1,
     Row{0.5f, 0.5f, 0,  0.5f, -0.5f, 0,  1.5f, -0.5f, 0,  1.5f, 0.5f, 0}},
    {"FourPlanesLongMoveStretched", {0, 0, 2, 0}, 1, 1, 0,
     Row{0, 1, 0,  0, -1, 0,  2, -1, 0,  2, 1, 0}},
    {"FourPlanesUnmovedNormalized", {3, -2, 3, -2}, 1, 1, 1,
     Row{3, -2, 0,  3, -2, 0,  3, -2, 0,  3, -2, 0}},
    {"FourPlanesUnmovedStretched", {3, -2, 3, -2}, 1, 1, 0,
     Row{3, -2, 0,  3, -2, 0,  3, -2, 0,  3, -2, 0}},
    // Spatial motion.
    {"SixPlanesMoveAlongZNormalized", {0, 0, 0, 0, 0, 1}, 1, 1, 1,
     Row{0, 0.5f, 0,  0, 0.5f, 1,  0, -0.5f, 1,  0, -0.5f, 0}},
    {"SixPlanesMoveAlongZStretched", {0, 0, 0, 0, 0, 1}, 1, 1, 0,
     Row{0, 0.5f, 0,  0, 0.5f, 1,  0, -0.5f, 1,  0, -0.5f, 0}},
    {"NinePlanesIgnoreTheLastThree", {0, 0, 0, 0, 0, 1, 99, -99, 45}, 1, 1, 1,
     Row{0, 0.5f, 0,  0, 0.5f, 1,  0, -0.5f, 1,  0, -0.5f, 0}},
    // Unmoved: D stays zero; S points from P toward (0, 0, 1), or toward the origin.
    {"SixPlanesUnmovedTowardUnitZ", {0, 0, 0.5f, 0, 0, 0.5f}, 1, 1, 1,
     Row{0, 0, 1,  0, 0, 1,  0, 0, 0,  0, 0, 0}},
    {"SixPlanesUnmovedTowardOrigin", {0, 0, 0.5f, 0, 0, 0.5f}, 1, 1, 0,
     Row{0, 0, 0,  0, 0, 0,  0, 0, 1,  0, 0, 1}},
    {"SixPlanesUnmovedOffAxisTowardOrigin", {0, 3, 0, 0, 3, 0}, 1, 1, 0,
     Row{0, 2.5f, 0,  0, 2.5f, 0,  0, 3.5f, 0,  0, 3.5f, 0}},
    {"SixPlanesUnmovedAtOriginStretched", {0, 0, 0, 0, 0, 0}, 1, 1, 0,
     Row{0, 0, 0,  0, 0, 0,  0, 0, 0,  0, 0, 0}},
    // A planar mode-2 cell (boid at (0, 1) from (0, 0): distance 1, angle 90) read spatially:
    // P = (0, 1, previous x 0), previous position (previous y 0, distance 1, angle 90).
    {"PlanarModeTwoReadSpatiallyNormalized", {0, 1, 0, 0, 1, 90}, 1, 1, 1,
     Row{0, 1, 44.5f,  0, 1, 45.5f,  0, 1, 45.5f,  0, 1, 44.5f}},
    {"PlanarModeTwoReadSpatiallyStretched", {0, 1, 0, 0, 1, 90}, 1, 1, 0,
     Row{0, 1, 0,  0, 1, 90,  0, 1, 90,  0, 1, 0}},
    // Every rounding in single precision, the roots in double on the float sums.
    {"FourPlanesRoundingNormalized", {0.1f, -0.7f, 1.3f, 0.2f}, 0.3f, 1.7f, 1,
     Row{-0x1.1eb85p-4f, -0x1.47ae16p-1f, 0,  0x1.c28f5p-4f, -0x1.c28f5ep-1f, 0,
         0x1.7851ecp+0f, 0x1.1eb858p-3f, 0,  0x1.4a3d7p+0f, 0x1.851ebcp-2f, 0}},
    {"FourPlanesRoundingStretched", {0.1f, -0.7f, 1.3f, 0.2f}, 0.3f, 1.7f, 0,
     Row{-0x1.d1eb84p-2f, -0x1.ab851ep-1f, 0,  -0x1.7ae148p-3f, -0x1.31eb84p+0f, 0,
         0x1.dae148p+0f, 0x1.570a3cp-2f, 0,  0x1.95c29p+0f, 0x1.63d70ap-1f, 0}},
    {"SixPlanesRoundingNormalized", {0.1f, -0.7f, 2.5f, 1.3f, 0.2f, -0.4f}, 0.3f, 1.7f, 1,
     Row{0x1.8438b4p-2f, -0x1.5c7c6p-2f, 0x1.d89e56p+0f,
         0x1.01020ep+0f, 0x1.06be9p-3f, 0x1.5843cp-2f,
         0x1.055838p+0f, -0x1.47074p-3f, 0x1.03edp-2f,
         0x1.959158p-2f, -0x1.41afa4p-1f, 0x1.c388a6p+0f}},
    {"SixPlanesRoundingStretched", {0.1f, -0.7f, 2.5f, 1.3f, 0.2f, -0.4f}, 0.3f, 1.7f, 0,
     Row{-0x1.505a66p-2f, -0x1.bdf55ap-1f, 0x1.c730f2p+1f,
         0x1.b626d6p+0f, 0x1.5166ccp-1f, -0x1.5fb29cp+0f,
         0x1.ba7cfep+0f, 0x1.7beabp-2f, -0x1.74c84cp+0f,
         -0x1.3f01c2p-2f, -0x1.28b368p+0f, 0x1.bca61ap+1f}},
    // Cells where summing the squares in another order, or in double, changes the corners.
    {"FourPlanesSquaresSummedInFloat", {2.58f, 0.25f, -1.01f, -2.49f}, 0.3f, 1.7f, 1,
     Row{0x1.8d3ba4p+0f, -0x1.727328p-1f, 0,  0x1.5ea33cp+0f, -0x1.f0b3p-2f, 0,
         0x1.2bf84p-6f, -0x1.84371p+0f, 0,  0x1.9a4248p-3f, -0x1.c143e4p+0f, 0}},
    {"SixPlanesSquaresInOrderStretched", {-2.13f, -1.71f, 1.98f, -0.47f, -1.11f, -0.34f},
     0.3f, 1.7f, 0,
     Row{-0x1.510a2ap+1f, -0x1.d22792p+0f, 0x1.6fc9dep+1f,
         0x1.82d24p-3f, -0x1.9a11bp-1f, -0x1.121644p+0f,
         0x1.0f57p-5f, -0x1.ff87e8p-1f, -0x1.3bbcb4p+0f,
         -0x1.64f9f2p+1f, -0x1.027158p+1f, 0x1.5af6a6p+1f}},
    {"SixPlanesSquaresInOrderNormalized", {-1.45f, -1.9f, -2.03f, -1.58f, -2.28f, -0.97f},
     0.3f, 1.7f, 1,
     Row{-0x1.5aceb4p+0f, -0x1.adf05ep+0f, -0x1.1efe1ep+1f,
         -0x1.8cb7f6p+0f, -0x1.1feaa2p+1f, -0x1.4e08f8p-1f,
         -0x1.acdf62p+0f, -0x1.40120cp+1f, -0x1.840788p-1f,
         -0x1.7af62p+0f, -0x1.ee3f34p+0f, -0x1.2c7dc2p+1f}},
    // The point Q when the move has no z part, then when it runs along x only.
    {"SixPlanesFlatMoveRounding", {0.1f, -0.7f, 2.5f, 1.3f, 0.2f, 2.5f}, 0.3f, 1.7f, 1,
     Row{0x1.49aeap-7f, -0x1.7e55cap-1f, 0x1.2ceadcp+1f,
         0x1.5ebc54p+0f, 0x1.17cf5p-2f, 0x1.2ceadcp+1f,
         0x1.63d308p+0f, 0x1.f9572p-3f, 0x1.531524p+1f,
         0x1.ea845p-6f, -0x1.8be7aap-1f, 0x1.531524p+1f}},
    {"SixPlanesMoveAlongXRounding", {0.1f, -0.7f, 2.5f, 1.3f, -0.7f, 2.5f}, 0.3f, 1.7f, 0,
     Row{-0x1.4d9794p-2f, -0x1.51b53p-1f, 0x1.2d8658p+1f,
         0x1.b6d78ap+0f, -0x1.51b53p-1f, 0x1.2d8658p+1f,
         0x1.b9cc48p+0f, -0x1.7b179cp-1f, 0x1.5279a8p+1f,
         -0x1.41c498p-2f, -0x1.7b179cp-1f, 0x1.5279a8p+1f}},
    // Unrecognised plane counts leave the row alone.
    {"FivePlanesUntouched", {0, 0, 1, 0, 0}, 1, 1, 1, std::nullopt},
    {"OnePlaneUntouched", {4}, 1, 1, 0, std::nullopt},
    {"SevenPlanesUntouched", {0, 0, 0, 0, 0, 1, 0}, 1, 1, 0, std::nullopt},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(Layouts, QuadVerticesTable, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(QuadVertices, LeavesOutputAloneForCharInput) {
  // The cell is a valid three-plane one and the scales are set, so the type alone can be what
  // stops the write.
  const Row got = runOne(record(1, 1, 0), {0, 0, 0}, &charSym);
  for (float v : got) EXPECT_EQ(v, kUntouched);
}

TEST(QuadVertices, LeavesOutputAloneWithoutDimensions) {
  // The same cell and type as a drawable input, with dimcount 0 as the one difference.
  const Row got = runOne(record(1, 1, 0), {0, 0, 0}, &float32Sym, 0);
  for (float v : got) EXPECT_EQ(v, kUntouched);
}

// Rows sit at the output's stride, cells are read packed, and no more rows are written than
// either the input's cells or the output's rows.
TEST(QuadVertices, WritesOneRowPerBoidAtTheRowStride) {
  // Four spare floats follow each quad, so code that packed its rows, or wrote past a quad's end,
  // would change a value the loop below checks.
  constexpr int32_t kStrideFloats = kQuadFloats + 4;
  const std::vector<float> cells = {0, 0, 10, 0, 20, 0};  // three boids, two planes
  // With 3 every boid has a row; with 2 the output is the smaller side and the third boid must be
  // dropped.
  for (int32_t outRows : {3, 2}) {
    // The buffer has four rows, more than are ever offered, so a write one row too far lands in
    // memory the test owns and is seen as a changed value.
    std::vector<float> out(4 * kStrideFloats, kUntouched);
    quadVertices(record(1, 1, 0), kHost, inputInfo(&float32Sym, 2, 2, {3, 1}), cells.data(),
                 OutputRows{reinterpret_cast<char*>(out.data()),
                            kStrideFloats * static_cast<int32_t>(sizeof(float)), outRows});
    // Every float of the buffer is checked: corners where a quad is due, the fill value in the
    // padding and in the rows after outRows.
    for (int32_t r = 0; r < 4; ++r) {
      const float* row = out.data() + r * kStrideFloats;
      for (int k = 0; k < kStrideFloats; ++k) {
        float want = kUntouched;
        // The row test also keeps the read of cells in range: r = 3 would index element 6 of a
        // six-element vector.
        if (r < outRows && k < kQuadFloats) {
          // Cells are two floats each with no padding, so boid r has its x at 2 * r: row 1 reads
          // 10, and its corners lie at x 9.5 and 10.5.
          const float cx = cells[2 * r];
          const Row quad = {cx - 0.5f, -0.5f, 0, cx - 0.5f, 0.5f,  0,
                            cx + 0.5f, 0.5f,  0, cx + 0.5f, -0.5f, 0};
          want = quad[k];
        }
        EXPECT_EQ(row[k], want) << "rows " << outRows << " row " << r << " at " << k;
      }
    }
  }
}

// Describes an output matrix with strides in bytes. The row stride is passed in, not derived, so
// that cases can pad a row or make it too narrow; dim entries after the second stay 0.
MatrixInfo outputInfo(t_symbol* type, int32_t dimcount, int32_t cells, int32_t rows, int32_t planes,
                      int32_t rowStride) {
  MatrixInfo info{};
  info.type = type;
  info.dimcount = dimcount;
  info.dim[0] = cells;
  info.dim[1] = rows;
  info.planecount = planes;
  // A float32 value takes 4 bytes, so a cell of 3 planes spans 12 and a packed row of 4 such cells
  // 48.
  info.dimstride[0] = planes * 4;
  info.dimstride[1] = rowStride;
  return info;
}

// FLOATS is how many values the caller means to write per row: 12 for four vertices of x, y, z, or
// 8 for four corners of two values. An expectedRows of 0 means the matrix must be refused.
struct RowsCase {
  const char* name;
  MatrixInfo info;
  bool withData;
  int32_t floats;
  int32_t expectedRows;
};

void PrintTo(const RowsCase& c, std::ostream* os) {
  *os << c.name;
}

class WritableRowsTable : public ::testing::TestWithParam<RowsCase> {};

TEST_P(WritableRowsTable, CountsOnlyRowsThatHoldTheValues) {
  const RowsCase& c = GetParam();
  // Left uninitialised because the test uses just its address, to see that the same pointer comes
  // back.
  char data[4];
  const OutputRows rows = writableRows(kHost, c.info, c.withData ? data : nullptr, c.floats);
  EXPECT_EQ(rows.count, c.expectedRows);
  // Stride and data are checked only when there are rows; for a refused matrix the test asks
  // nothing of them.
  if (rows.count > 0) {
    EXPECT_EQ(rows.stride, c.info.dimstride[1]);
    EXPECT_EQ(rows.data, data);
  }
}

// The refused cases mostly differ from QuadOutput in one respect. StrideTooNarrow has 40 bytes
// where 12 floats need 48, and TooFewCells offers 3 cells of 3 planes, 9 floats. PaddedRows passes
// because 64 bytes are more than enough, and ThreeDimensional still counts its 5 rows from dim[1].
const RowsCase kRowsCases[] = {
    {"QuadOutput", outputInfo(&float32Sym, 2, 4, 12, 3, 48), true, 12, 12},
    {"CornerOutput", outputInfo(&float32Sym, 2, 4, 12, 2, 32), true, 8, 12},
    {"PaddedRows", outputInfo(&float32Sym, 2, 4, 5, 3, 64), true, 12, 5},
    {"ThreeDimensional", outputInfo(&float32Sym, 3, 4, 5, 3, 48), true, 12, 5},
    {"NoData", outputInfo(&float32Sym, 2, 4, 12, 3, 48), false, 12, 0},
    {"CharElements", outputInfo(&charSym, 2, 4, 12, 3, 12), true, 12, 0},
    {"OneDimensional", outputInfo(&float32Sym, 1, 4, 12, 3, 48), true, 12, 0},
    {"TooFewPlanes", outputInfo(&float32Sym, 2, 4, 12, 2, 32), true, 12, 0},
    {"TooFewCells", outputInfo(&float32Sym, 2, 3, 12, 3, 36), true, 12, 0},
    {"StrideTooNarrow", outputInfo(&float32Sym, 2, 4, 12, 3, 40), true, 12, 0},
    {"NoRows", outputInfo(&float32Sym, 2, 4, 0, 3, 48), true, 12, 0},
};

// The case names become part of the test names, so they must be unique and made of characters
// GoogleTest allows there, letters and digits.
INSTANTIATE_TEST_SUITE_P(Outputs, WritableRowsTable, ::testing::ValuesIn(kRowsCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
