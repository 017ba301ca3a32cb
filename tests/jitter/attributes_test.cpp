// The attributes of both matrix objects as a patch sees them: defaults, setter rules, read-back.
#include "jit_support.hpp"

namespace jittest {
namespace {

// Checks attributes by running short text scripts against a new object and comparing the printed
// answers. Every test runs for both the spatial and the planar object, with the parameter's dim
// setting how many coordinates are sent and expected. A script starts with the text from create,
// its j lines carry messages to the object, and the result offers the printed lines and the
// matrices that bangs produced.
class Attributes : public testing::TestWithParam<Object> {};

// One attribute message, then the answer of one get.
struct SetterCase {
  const char* set;
  const char* attr;
  // Compared as text, so the form counts too: a float attribute prints -2.0, an integer one 5.
  const char* expected;
};

TEST_P(Attributes, SetterRules) {
  // The limits differ by attribute. number has a floor of 1; neighbors is cut to a whole number,
  // capped at 4 and lets negatives through; minspeed replaces zero, negatives and nan with 1e-06,
  // while inertia replaces zero but keeps -0.5. set stops at 0 from below, yet 50 stands although
  // a new object has 12 boids.
  const SetterCase cases[] = {
      {"number 0", "number", "1"},
      {"number -5", "number", "1"},
      {"number 1", "number", "1"},
      {"number 30", "number", "30"},
      {"neighbors 7", "neighbors", "4"},
      {"neighbors 2.9", "neighbors", "2"},
      {"neighbors -3", "neighbors", "-3"},
      {"neighbors nan", "neighbors", "4"},
      {"neighbors 3", "neighbors", "3"},
      {"minspeed 0", "minspeed", "1e-06"},
      {"minspeed -1", "minspeed", "1e-06"},
      {"minspeed nan", "minspeed", "1e-06"},
      {"minspeed 0.3", "minspeed", "0.3"},
      {"inertia 0", "inertia", "1e-06"},
      {"inertia -0.5", "inertia", "-0.5"},
      {"set -4", "set", "0"},
      {"set 50", "set", "50"},
      {"mode 5", "mode", "5"},
      {"mode 7", "mode", "7"},
      {"prefdist 1", "prefdist", "1.0"},
      {"maxspeed -2", "maxspeed", "-2.0"},
  };
  for (const auto& c : cases) {
    // Each case gets its own object, so a value left by an earlier write cannot pass for the
    // result of this one.
    const ScriptRun run = runScript(create(GetParam()) + "j " + c.set + "\nj get" + c.attr + "\n");
    EXPECT_EQ(joined(answer(run, c.attr)), c.expected) << c.set;
  }
}

TEST_P(Attributes, DefaultsOfANewObject) {
  const bool spatial = GetParam().dim == 3;
  // The set column stays empty because nothing is written before the reads; one script asks for
  // all the values.
  const SetterCase defaults[] = {
      {"", "mode", "0"},
      {"", "number", "12"},
      {"", "neighbors", "2"},
      {"", "flyrect", spatial ? "-1.0 1.0 1.0 -1.0 1.0 -1.0" : "-1.0 1.0 1.0 -1.0"},
      {"", "minspeed", "0.15"},
      {"", "maxspeed", "0.25"},
      {"", "center", "0.25"},
      {"", "attract", "0.3"},
      {"", "match", "0.1"},
      {"", "avoid", "0.1"},
      {"", "repel", "0.5"},
      {"", "edgedist", "0.5"},
      {"", "speed", "0.1"},
      {"", "inertia", "0.2"},
      {"", "accel", "0.1"},
      {"", "prefdist", "0.25"},
      {"", "centerPt", spatial ? "0.0 0.0 0.0" : "0.0 0.0"},
      {"", "attractpt", spatial ? "0.0 0.0 0.0" : "0.0 0.0"},
      {"", "set", "0"},
  };
  std::string script = create(GetParam());
  for (const auto& d : defaults) script += std::string("j get") + d.attr + "\n";
  const ScriptRun run = runScript(script);
  for (const auto& d : defaults) EXPECT_EQ(joined(answer(run, d.attr)), d.expected) << d.attr;
}

// The matrix object's flyrect takes its values in storage order, unlike the list object's.
TEST_P(Attributes, ArraysReadBackWithTheirCounts) {
  // The planar object takes the first four flyrect values and two attractpt values, the spatial
  // one six and three.
  const int n = GetParam().dim;
  const ScriptRun run = runScript(create(GetParam()) + "j flyrect " +
                                  coords(2 * n, {"-2", "3", "2", "-3", "1", "-1"}) +
                                  "\nj attractpt " + coords(n, {"0.5", "-0.25", "2"}) +
                                  "\nj getflyrect\nj getattractpt\nj bang\nj getcenterPt\n");
  EXPECT_EQ(joined(answer(run, "flyrect")),
            coords(2 * n, {"-2.0", "3.0", "2.0", "-3.0", "1.0", "-1.0"}));
  EXPECT_EQ(joined(answer(run, "attractpt")), coords(n, {"0.5", "-0.25", "2.0"}));
  // Only the count is checked, since the values depend on where the flock started.
  EXPECT_EQ(answer(run, "centerPt").size(), static_cast<size_t>(n));
}

// The centre a step reports is the mean of the positions it started from (seeded here, and
// printed as the previous positions of mode 1).
TEST_P(Attributes, CenterPtIsTheMeanOfTheStepsStartingPositions) {
  const int n = GetParam().dim;
  const ScriptRun run = runScript(create(GetParam(), "@mode 1") + "j bang\nj getcenterPt\n");
  // Stops the test here if the bang gave no matrix, because the code below indexes the first one.
  ASSERT_EQ(run.matrices.size(), 1u);
  const auto centre = answer(run, "centerPt");
  ASSERT_EQ(centre.size(), static_cast<size_t>(n));
  for (int a = 0; a < n; ++a) {
    double sum = 0;
    // In mode 1 a cell holds n position planes followed by n previous ones, so axis 1 of the
    // spatial object is read from plane 4.
    for (const auto& cell : run.matrices[0].cells) sum += cell[n + a];
    // 12 is the default number of boids. The tolerance absorbs the rounding of printed numbers.
    EXPECT_NEAR(std::stod(centre[a]), sum / 12.0, 1e-7) << "axis " << a;
  }
}

TEST_P(Attributes, CenterPtWrittenStandsUntilTheNextStep) {
  const int n = GetParam().dim;
  const ScriptRun run = runScript(create(GetParam()) + "j centerPt " + coords(n, {"5", "6", "7"}) +
                                  "\nj getcenterPt\nj bang\nj getcenterPt\n");
  // Both replies are needed in order, one from before the bang and one from after it, so the lines
  // are gathered by prefix.
  std::vector<std::string> answers;
  for (const auto& l : run.lines) {
    if (l.rfind("j 1: centerPt", 0) == 0) answers.push_back(l);
  }
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[0], "j 1: centerPt " + coords(n, {"5.0", "6.0", "7.0"}));
  // Shows only that the step replaced the written value; the test above checks what it is replaced
  // with.
  EXPECT_NE(answers[1], answers[0]);
}

TEST_P(Attributes, InitRestoresDefaultsAndTwelveBoidsButKeepsMode) {
  const int n = GetParam().dim;
  // Everything is changed before init and read after it, so each answer shows whether init touched
  // that attribute: number and minspeed go back, mode and set stay.
  const ScriptRun run = runScript(create(GetParam(), "@mode 1") +
                                  "j number 100\nj minspeed 0.5\nj set 7\nj init\n"
                                  "j getnumber\nj getminspeed\nj getmode\nj getset\nj bang\n");
  EXPECT_EQ(joined(answer(run, "number")), "12");
  EXPECT_EQ(joined(answer(run, "minspeed")), "0.15");
  EXPECT_EQ(joined(answer(run, "mode")), "1");
  EXPECT_EQ(joined(answer(run, "set")), "7");
  ASSERT_EQ(run.matrices.size(), 1u);
  // The matrix proves that the flock itself shrank from 100 to 12, not just the number reported.
  EXPECT_EQ(run.matrices[0].dims, (std::vector<int>{12, 1}));
  // Twice n planes means mode 1 is still in effect for output, not only in the attribute.
  EXPECT_EQ(run.matrices[0].planes, 2 * n);
}

TEST_P(Attributes, SpeedinvTwiceGivesTheSpeedBack) {
  // The sign flips on each set_speedinv, from 0.125 to -0.125 and back; the 0 sent along does not
  // become the speed. 0.125 is exact in binary, so the printed text can be compared.
  const ScriptRun run = runScript(create(GetParam()) +
                                  "j set 3\nj set_speed 0.125\nj set_speedinv 0\nj getset_speed\n"
                                  "j set_speedinv 0\nj getset_speedinv\n");
  std::vector<std::string> speeds;
  for (const auto& l : run.lines) {
    // The prefix also matches set_speedinv, so one test collects both replies. Dropping five
    // characters removes the leading "j 1: ".
    if (l.rfind("j 1: set_speed", 0) == 0) speeds.push_back(joined(words(l.substr(5))));
  }
  EXPECT_EQ(speeds, (std::vector<std::string>{"set_speed -0.125", "set_speedinv 0.125"}));
}

TEST_P(Attributes, PerBoidReadsReportTheSelectedBoid) {
  const int n = GetParam().dim;
  // Boid 50 lies beyond the default twelve, yet its values must read back. The direction 3 0 0 is
  // expected as written, not scaled to unit length.
  const ScriptRun run =
      runScript(create(GetParam()) + "j set 50\nj set_pos " + coords(n, {"0.5", "-0.25", "0.75"}) +
                "\nj set_dir " + coords(n, {"3", "0", "0"}) + "\nj set_speed 0.7\n" +
                "j getset_pos\nj getset_dir\nj getset_speed\n");
  EXPECT_EQ(joined(answer(run, "set_pos")), coords(n, {"0.5", "-0.25", "0.75"}));
  EXPECT_EQ(joined(answer(run, "set_dir")), coords(n, {"3.0", "0.0", "0.0"}));
  EXPECT_EQ(joined(answer(run, "set_speed")), "0.7");
}

// A per-boid attribute given fewer values than it reads changes nothing.
TEST_P(Attributes, ShortPerBoidEditsChangeNothing) {
  const int n = GetParam().dim;
  // Full writes come first and short ones second, so the ones read back can only mean the fives
  // were refused. The short writes carry one value for the planar object and two for the spatial
  // one.
  const ScriptRun run =
      runScript(create(GetParam()) + "j set_pos " + coords(n, {"1", "1", "1"}) + "\nj set_dir " +
                coords(n, {"1", "1", "1"}) + "\nj set_pos " + coords(n - 1, {"5", "5"}) +
                "\nj set_dir " + coords(n - 1, {"5", "5"}) + "\nj getset_pos\nj getset_dir\n");
  EXPECT_EQ(joined(answer(run, "set_pos")), coords(n, {"1.0", "1.0", "1.0"}));
  EXPECT_EQ(joined(answer(run, "set_dir")), coords(n, {"1.0", "1.0", "1.0"}));
}

// Runs every test above once per object, with objectName supplying the suffix that tells the two
// apart in the test names.
INSTANTIATE_TEST_SUITE_P(Both, Attributes, testing::Values(kSpatial, kPlanar), objectName);

}  // namespace
}  // namespace jittest
