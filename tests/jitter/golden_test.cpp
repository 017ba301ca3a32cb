// The example patches, run as flockhost runs them, against their recorded output. After a
// deliberate change of behaviour, FLOCK_UPDATE_GOLDEN=1 rewrites the recordings.
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "jit_support.hpp"

namespace jittest {
namespace {

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

class Golden : public testing::TestWithParam<const char*> {};

TEST_P(Golden, ExampleMatchesItsRecording) {
  const std::string script = readFile(std::string(FLOCK_EXAMPLES_DIR) + "/" + GetParam() + ".txt");
  ASSERT_FALSE(script.empty()) << GetParam();
  const ScriptRun run = runScript(script);
  EXPECT_EQ(run.status, 0) << run.err;
  const std::string recording = std::string(FLOCK_GOLDEN_DIR) + "/" + GetParam() + ".out";
  if (std::getenv("FLOCK_UPDATE_GOLDEN")) std::ofstream(recording, std::ios::binary) << run.out;
  EXPECT_EQ(run.out, readFile(recording));
}

INSTANTIATE_TEST_SUITE_P(Examples, Golden, testing::Values("jit.flock3d", "jit.flock2d"),
                         [](const auto& info) {
                           return std::string(info.param) == "jit.flock3d" ? "spatial" : "planar";
                         });

}  // namespace
}  // namespace jittest
