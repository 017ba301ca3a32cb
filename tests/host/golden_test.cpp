// Golden script tests: each case of the tables in golden/ is a script and exactly what
// flockhost prints for it, run through the runner in this process.
//
// A table file holds cases:
//   === NAME [seed N]
//   script lines ...
//   ---
//   expected standard output lines ...
//   stderr: the expected script error (the exit status is then 1, else 0)
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "flockhost/runner.hpp"

namespace {

struct GoldenCase {
  std::string name;  // FILE_CASE, as a test name
  std::string script;
  std::string out;
  std::string err;
  uint32_t seed = 1;
};

std::string testName(const std::string& file, const std::string& title) {
  std::string name = file + "_" + title;
  for (char& c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  }
  return name;
}

void readTable(const std::filesystem::path& path, std::vector<GoldenCase>& cases) {
  std::ifstream in(path);
  std::string line;
  GoldenCase* current = nullptr;
  bool inExpected = false;
  while (std::getline(in, line)) {
    if (line.rfind("=== ", 0) == 0) {
      std::istringstream header(line.substr(4));
      std::string title, word;
      std::getline(header, title);
      GoldenCase c;
      if (const size_t at = title.find(" [seed "); at != std::string::npos) {
        c.seed = static_cast<uint32_t>(std::stoul(title.substr(at + 7)));
        title = title.substr(0, at);
      }
      c.name = testName(path.stem().string(), title);
      cases.push_back(std::move(c));
      current = &cases.back();
      inExpected = false;
    } else if (!current) {
      continue;  // the table's own comments, before the first case
    } else if (line == "---" && !inExpected) {
      inExpected = true;
    } else if (!inExpected) {
      current->script += line + "\n";
    } else if (line.rfind("stderr: ", 0) == 0) {
      current->err += line.substr(8) + "\n";
    } else {
      current->out += line + "\n";
    }
  }
}

std::vector<GoldenCase> allCases() {
  std::vector<GoldenCase> cases;
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(FLOCK_GOLDEN_DIR)) {
    if (entry.path().extension() == ".golden") files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  for (const auto& f : files) readTable(f, cases);
  // The blank lines between cases are no output: no printed line is ever empty.
  for (GoldenCase& c : cases) {
    while (c.out.size() >= 2 && c.out.ends_with("\n\n")) c.out.pop_back();
    if (c.out == "\n") c.out.clear();
  }
  return cases;
}

void PrintTo(const GoldenCase& c, std::ostream* os) {
  *os << c.name;
}

class Golden : public testing::TestWithParam<GoldenCase> {};

TEST_P(Golden, PrintsExactly) {
  const GoldenCase& c = GetParam();
  std::ostringstream out, err;
  const int status = flockhost::runScript(c.script, {FLOCK_PLUGIN_DIR, c.seed}, out, err);
  EXPECT_EQ(out.str(), c.out) << "script:\n" << c.script;
  EXPECT_EQ(err.str(), c.err);
  EXPECT_EQ(status, c.err.empty() ? 0 : 1);
}

INSTANTIATE_TEST_SUITE_P(Tables, Golden, testing::ValuesIn(allCases()),
                         [](const testing::TestParamInfo<GoldenCase>& info) {
                           return info.param.name;
                         });

}  // namespace
