// The five objects as Pd externals in real Pd: the same scenarios in Pd and in flockhost give
// the same messages (Pd's 32-bit floats bit for bit), the arrays form equals the matrix form,
// and bad input from a patch gets a console error and leaves the object working.
#include <gtest/gtest.h>

#include <string>

#include "pd_support.hpp"

namespace flockpdtest {
namespace {

const std::string kPatches = std::string(FLOCK_PD_PATCHES) + "/";

struct Scenario {
  const char* name;  // NAME.pd and NAME.txt in patches/
  std::vector<std::string> streams;
};

void PrintTo(const Scenario& s, std::ostream* out) {
  *out << s.name;
}

class SameInPdAndFlockhost : public testing::TestWithParam<Scenario> {};

TEST_P(SameInPdAndFlockhost, MessageForMessage) {
  const Scenario& s = GetParam();
  const RunResult host = runFlockhost(kPatches + s.name + ".txt");
  ASSERT_TRUE(host.ok) << host.output;
  const RunResult pd = runPd(kPatches + s.name + ".pd");
  ASSERT_TRUE(pd.ok) << pd.output.substr(0, 2000);
  const Streams want = parseFlockhost(host.output);
  const Streams got = parsePd(pd.output);
  for (const std::string& name : s.streams) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(want.count(name)) << "flockhost printed no " << name;
    const auto it = got.find(name);
    ASSERT_TRUE(it != got.end()) << "Pd printed no " << name << "\n" << pd.output.substr(0, 2000);
    EXPECT_EQ(compare(want.at(name), it->second), "");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Scenarios, SameInPdAndFlockhost,
    testing::Values(Scenario{"list2d_steps", {"f 0"}},
                    Scenario{"jit3d_render", {"j 0", "r 0", "r 1"}},
                    Scenario{"list_messages", {"a 1", "b 1", "console"}},
                    Scenario{"matrix_attributes", {"j 1", "k 1", "console"}},
                    Scenario{"jit_both", {"j 0", "k 0"}},
                    Scenario{"bad_input", {"b 0", "b 1", "j 0", "j 1", "console"}}),
    [](const testing::TestParamInfo<Scenario>& info) { return std::string(info.param.name); });

Streams runPatch(const std::string& name) {
  const RunResult pd = runPd(kPatches + name);
  EXPECT_TRUE(pd.ok) << pd.output.substr(0, 2000);
  return parsePd(pd.output);
}

// Plane P of every row of a `matrix ROWS COLS v...` message, as a list.
Message plane(const Message& matrix, size_t p) {
  const auto cols = static_cast<size_t>(matrix.numbers.at(1));
  Message out{"list", {}, {}};
  for (size_t i = 2 + p; i < matrix.numbers.size(); i += cols) {
    out.symbols.emplace_back();
    out.numbers.push_back(matrix.numbers[i]);
  }
  return out;
}

TEST(PdCreation, AFailedCreationLeavesNoObjectAnUnknownAttributeStillMakesOne) {
  const RunResult pd = runPd(kPatches + "creation.pd");
  ASSERT_TRUE(pd.ok) << pd.output;
  const std::string& out = pd.output;
  const size_t error = out.find("error: flock3d: bad arguments for message \"new\"");
  ASSERT_NE(error, std::string::npos) << out;
  EXPECT_NE(out.find("couldn't create", error), std::string::npos) << out;
  EXPECT_NE(out.find("error: jit.flock3d: unknown attribute \"nosuch\""), std::string::npos);
  EXPECT_NE(out.find("y 1: number 3"), std::string::npos) << out;
}

TEST(PdArrays, HoldThePlanesOfTheLastMatrixAndFeedTheRenderObjectAsItsMessageDoes) {
  const Streams s = runPatch("arrays.pd");
  ASSERT_EQ(s.at("j 0").size(), 3u);
  const Message& last = s.at("j 0").back();
  EXPECT_EQ(last.numbers.at(0), 20.0f);  // a row per boid
  EXPECT_EQ(last.numbers.at(1), 6.0f);   // mode 1: position and previous position
  EXPECT_EQ(compare({plane(last, 0)}, s.at("p0")), "");
  EXPECT_EQ(compare({plane(last, 2)}, s.at("p2")), "");
  // The render object fed from the arrays draws what the matrix message drew.
  EXPECT_EQ(compare({s.at("r 0").back()}, s.at("s 0")), "");
  EXPECT_EQ(compare({s.at("r 1").back()}, s.at("s 1")), "");
}

TEST(PdMatrixInput, BadMatricesAreConsoleErrorsAndTheObjectGoesOn) {
  const Streams s = runPatch("render_bad.pd");
  std::vector<std::string> console;
  for (const Message& m : s.at("console")) console.push_back(m.selector);
  const std::string rows = ": ROWS must be a whole number, 1 or more";
  const std::string render = "error: kelp.jit.flockrender: ";
  EXPECT_EQ(console, (std::vector<std::string>{
                         render + "matrix 2 3 needs 6 numbers, not 2",
                         render + "matrix a b" + rows,
                         render + "matrix 2 3: values must be numbers, not \"x\"",
                         render + "matrix 1 40: COLS must be a whole number from 1 to 32",
                         render + "matrix -1 3" + rows,
                         render + "matrix 1.5 3" + rows,
                         render + "no array \"nosuch\"",
                         render + "fromarrays needs 1 to 32 array names",
                         render + "toarrays: no matrix output 5 (outputs 1 to 2)",
                     }));
  // The good matrix after them: one boid at (0.5, 0.25, 0.125) of unit scale.
  ASSERT_EQ(s.at("r 0").size(), 1u);
  const Message& quad = s.at("r 0").front();
  EXPECT_EQ(std::vector<float>(quad.numbers.begin(), quad.numbers.begin() + 5),
            (std::vector<float>{1, 12, 0, -0.25f, 0.125f}));
  EXPECT_EQ(s.at("r 1").front().numbers.size(), 10u);
}

}  // namespace
}  // namespace flockpdtest
