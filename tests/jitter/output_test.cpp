// The flock matrix as patches receive it: sizes and planes per mode, what the planes hold,
// and when a request steps the flock.
#include "jit_support.hpp"

namespace jittest {
namespace {

class Output : public testing::TestWithParam<Object> {};

TEST_P(Output, NewObjectGivesTwelveFloat32Cells) {
  const ScriptRun run = runScript(create(GetParam()) + "j bang\n");
  ASSERT_EQ(run.matrices.size(), 1u) << run.out;
  const PrintedMatrix& m = run.matrices[0];
  EXPECT_EQ(m.type, "float32");
  EXPECT_EQ(m.planes, GetParam().dim);
  EXPECT_EQ(m.dims, (std::vector<int>{12, 1}));
  ASSERT_EQ(m.cells.size(), 12u);
  for (const auto& cell : m.cells) EXPECT_EQ(cell.size(), static_cast<size_t>(GetParam().dim));
}

TEST_P(Output, AttributeArgumentsApplyBeforeTheFirstOutput) {
  const ScriptRun run = runScript(create(GetParam(), "@number 30 @mode 2") + "j bang\n");
  ASSERT_EQ(run.matrices.size(), 1u) << run.out;
  EXPECT_EQ(run.matrices[0].dims, (std::vector<int>{30, 1}));
  EXPECT_EQ(run.matrices[0].planes, 3 * GetParam().dim);
  EXPECT_EQ(run.matrices[0].cells.size(), 30u);
}

TEST_P(Output, SizeFollowsNumberAndPlanesFollowMode) {
  const int n = GetParam().dim;
  struct Case {
    const char* attrs;
    int cells;
    int planes;
  };
  const Case cases[] = {
      {"@mode 0", 12, n},
      {"@mode 1", 12, 2 * n},
      {"@mode 2", 12, 3 * n},
      {"@number 20", 20, n},
      {"@number 0", 1, n},
      {"@number -5 @mode 1", 1, 2 * n},
      {"@number 1 @mode 2", 1, 3 * n},
  };
  for (const auto& c : cases) {
    const ScriptRun run = runScript(create(GetParam(), c.attrs) + "j bang\n");
    ASSERT_EQ(run.matrices.size(), 1u) << c.attrs << "\n" << run.out;
    EXPECT_EQ(run.matrices[0].dims, (std::vector<int>{c.cells, 1})) << c.attrs;
    EXPECT_EQ(run.matrices[0].planes, c.planes) << c.attrs;
    EXPECT_EQ(run.matrices[0].cells.size(), static_cast<size_t>(c.cells)) << c.attrs;
  }
}

// Nothing moved the boids between the two outputs, so each cell's previous position is the
// position the first output showed.
TEST_P(Output, ModeOnePreviousPlanesEqualTheLastOutputsPositions) {
  const int n = GetParam().dim;
  const ScriptRun run = runScript(create(GetParam(), "@mode 1") + "j bang\nj bang\n");
  ASSERT_EQ(run.matrices.size(), 2u);
  const auto& first = run.matrices[0].cells;
  const auto& second = run.matrices[1].cells;
  ASSERT_EQ(first.size(), 12u);
  ASSERT_EQ(second.size(), 12u);
  for (size_t i = 0; i < 12; ++i) {
    for (int a = 0; a < n; ++a) EXPECT_EQ(second[i][n + a], first[i][a]) << i << ":" << a;
    EXPECT_NE(second[i], first[i]) << "cell " << i << " did not move";
  }
}

// One boid pinned at the origin with only its own heading steering it (every weight 0,
// inertia 1, no neighbours) moves by minspeed × speed / 100 = 0.5 along that heading.
TEST_P(Output, ModeTwoDistanceAndAnglesOfAnAxisMove) {
  struct Case {
    const char* dir;
    std::vector<float> cell;
  };
  const std::vector<Case> spatial = {
      {"1 0 0", {0.5f, 0, 0, 0, 0, 0, 0.5f, 0, 0}},
      {"0 0 1", {0, 0, 0.5f, 0, 0, 0, 0.5f, 90, 0}},
      {"0 1 0", {0, 0.5f, 0, 0, 0, 0, 0.5f, 0, 90}},
      {"-1 0 0", {-0.5f, 0, 0, 0, 0, 0, 0.5f, 180, 180}},
  };
  const std::vector<Case> planar = {
      {"1 0", {0.5f, 0, 0, 0, 0.5f, 0}},
      {"0 1", {0, 0.5f, 0, 0, 0.5f, 90}},
      {"0 -1", {0, -0.5f, 0, 0, 0.5f, -90}},
  };
  const std::string pinned =
      create(GetParam(),
             "@number 1 @mode 2 @neighbors 0 @center 0 @attract 0 @match 0 @avoid 0 @repel 0 "
             "@inertia 1 @minspeed 0.5 @maxspeed 1 @speed 100") +
      "j set_pos 0 0 0\n";
  for (const auto& c : GetParam().dim == 3 ? spatial : planar) {
    const ScriptRun run = runScript(pinned + "j set_dir " + c.dir + "\nj bang\n");
    ASSERT_EQ(run.matrices.size(), 1u) << run.out;
    ASSERT_EQ(run.matrices[0].cells.size(), 1u);
    EXPECT_EQ(run.matrices[0].cells[0], c.cell) << "heading " << c.dir << "\n" << run.out;
  }
}

// Positions after three steps are the same whether the second request was made in an unknown
// mode or not: the flock stepped. The matrix kept its planes and took the flock's size.
TEST_P(Output, UnknownModeStepsWithoutChangingThePlanes) {
  const int n = GetParam().dim;
  const ScriptRun stepped =
      runScript(create(GetParam()) + "j bang\nj mode 7\nj bang\nj mode 0\nj bang\n");
  const ScriptRun plain = runScript(create(GetParam()) + "j bang\nj bang\nj bang\n");
  ASSERT_EQ(stepped.matrices.size(), 3u) << stepped.out;
  ASSERT_EQ(plain.matrices.size(), 3u);
  EXPECT_EQ(stepped.matrices[1].planes, n);
  EXPECT_EQ(stepped.matrices[1].dims, (std::vector<int>{12, 1}));
  EXPECT_EQ(stepped.matrices[2].cells, plain.matrices[2].cells);

  const ScriptRun grown =
      runScript(create(GetParam(), "@mode 1") + "j bang\nj mode 7\nj number 20\nj bang\n");
  ASSERT_EQ(grown.matrices.size(), 2u);
  EXPECT_EQ(grown.matrices[1].planes, 2 * n);
  EXPECT_EQ(grown.matrices[1].dims, (std::vector<int>{20, 1}));
}

TEST_P(Output, OutputModeZeroNeitherStepsNorSends) {
  const ScriptRun held =
      runScript(create(GetParam()) + "j outputmode 0\nj bang\nj bang\nj outputmode 1\nj bang\n");
  const ScriptRun direct = runScript(create(GetParam()) + "j bang\n");
  ASSERT_EQ(held.matrices.size(), 1u) << held.out;
  ASSERT_EQ(direct.matrices.size(), 1u);
  EXPECT_EQ(held.matrices[0].cells, direct.matrices[0].cells);
}

// A number equal to the present one re-seeds exactly as reset does.
TEST_P(Output, SettingTheSameNumberReseeds) {
  const ScriptRun renumbered = runScript(create(GetParam()) + "j bang\nj number 12\nj bang\n");
  const ScriptRun reset = runScript(create(GetParam()) + "j bang\nj reset\nj bang\n");
  const ScriptRun untouched = runScript(create(GetParam()) + "j bang\nj bang\n");
  ASSERT_EQ(renumbered.matrices.size(), 2u);
  ASSERT_EQ(reset.matrices.size(), 2u);
  ASSERT_EQ(untouched.matrices.size(), 2u);
  EXPECT_EQ(renumbered.matrices[1].cells, reset.matrices[1].cells);
  EXPECT_NE(renumbered.matrices[1].cells, untouched.matrices[1].cells);
}

INSTANTIATE_TEST_SUITE_P(Both, Output, testing::Values(kSpatial, kPlanar), objectName);

}  // namespace
}  // namespace jittest
