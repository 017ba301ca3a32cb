// Replays every input the fuzzers keep: the crashes they found (kept here once mended) and
// their seed corpora. An input that fails again aborts this process under the sanitizers,
// or trips the harness's own checks in any build.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "matrix_calc_input.hpp"
#include "script_input.hpp"

namespace {

namespace fs = std::filesystem;

struct Input {
  fs::path path;
  bool script;  // false: a matrix_calc input
};

void addFiles(std::vector<Input>& out, const fs::path& dir, bool script) {
  std::vector<fs::path> files;
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.is_regular_file()) files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  for (const fs::path& f : files) out.push_back({f, script});
}

std::vector<Input> inputs() {
  std::vector<Input> all;
  const fs::path kept = FLOCK_REGRESSION_DIR;
  addFiles(all, kept / "script", true);
  addFiles(all, kept / "matrix_calc", false);
  addFiles(all, FLOCK_EXAMPLES_DIR, true);
  addFiles(all, fs::path(FLOCK_FUZZ_DIR) / "corpus" / "matrix_calc", false);
  return all;
}

std::string testName(const testing::TestParamInfo<Input>& info) {
  std::string name = (info.param.script ? "script_" : "matrix_calc_") +
                     info.param.path.parent_path().filename().string() + "_" +
                     info.param.path.filename().string();
  std::replace_if(
      name.begin(), name.end(), [](char c) { return !std::isalnum(static_cast<unsigned char>(c)); },
      '_');
  return name;
}

class Replay : public testing::TestWithParam<Input> {};

TEST_P(Replay, RunsCleanly) {
  std::ifstream file(GetParam().path, std::ios::binary);
  ASSERT_TRUE(file) << GetParam().path;
  const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(file)),
                                   std::istreambuf_iterator<char>());
  if (GetParam().script) {
    flockfuzz::runScriptInput(bytes, FLOCK_PLUGIN_DIR);
  } else {
    flockfuzz::runMatrixCalcInput(bytes, FLOCK_PLUGIN_DIR);
  }
}

INSTANTIATE_TEST_SUITE_P(Kept, Replay, testing::ValuesIn(inputs()), testName);

}  // namespace
