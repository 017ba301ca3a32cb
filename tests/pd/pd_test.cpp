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
                    Scenario{"matrix_attributes", {"j 1", "k 1", "console"}}),
    [](const testing::TestParamInfo<Scenario>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace flockpdtest
