// iemmatrix (Debian's pd-iemmatrix) and the objects exchange `matrix ROWS COLS v...` both ways:
// iemmatrix reads a flock matrix and the render object's quads as a row per boid, a flock matrix
// sent through [mtx_transpose] twice, [mtx_* 2] and [mtx_* 0.5] draws what it draws straight,
// and a matrix made by [mtx_eye] draws as the same matrix typed in a message box.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pd_support.hpp"

namespace flockpdtest {
namespace {

TEST(PdIemmatrix, MatricesCrossBothWaysWithEveryValueKept) {
  const RunResult pd = runPd(std::string(FLOCK_PD_PATCHES) + "/iemmatrix_interop.pd");
  ASSERT_TRUE(pd.ok) << pd.output.substr(0, 2000);
  const Streams s = parsePd(pd.output);
  // The patch asks Pd's search path for the library before anything else.
  if (s.count("missing")) GTEST_SKIP() << "iemmatrix is not installed (Debian: pd-iemmatrix)";
  EXPECT_EQ(pd.output.find("couldn't create"), std::string::npos) << pd.output.substr(0, 2000);
  EXPECT_EQ(s.count("console"), 0u) << pd.output.substr(0, 2000);

  for (const char* name : {"r 0", "r 1", "m 0", "m 1", "size", "rsize", "s 0", "e 0"}) {
    ASSERT_TRUE(s.count(name)) << "Pd printed no " << name << "\n" << pd.output.substr(0, 2000);
  }
  ASSERT_EQ(s.at("r 0").size(), 3u);  // three steps of the flock
  EXPECT_EQ(compare(s.at("r 0"), s.at("m 0")), "");
  EXPECT_EQ(compare(s.at("r 1"), s.at("m 1")), "");

  for (const Message& m : s.at("size")) EXPECT_EQ(m.numbers, (std::vector<float>{20, 6}));
  for (const Message& m : s.at("rsize")) EXPECT_EQ(m.numbers, (std::vector<float>{20, 12}));

  EXPECT_EQ(compare(s.at("s 0"), s.at("e 0")), "");
}

}  // namespace
}  // namespace flockpdtest
