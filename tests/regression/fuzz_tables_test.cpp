// The fuzzers' copies of the parameter names: the seed writer's Python table and the script
// dictionary must follow the objects' tables, or the seeds and tokens stop meaning what they say.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "param_faces.hpp"

namespace {

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream all;
  all << in.rdbuf();
  return all.str();
}

// The quoted names of the Python list NAME = [...].
std::vector<std::string> pythonList(const std::string& source, const std::string& name) {
  std::smatch list;
  if (!std::regex_search(source, list, std::regex(name + R"( = \[([^\]]*)\])"))) return {};
  std::vector<std::string> names;
  const std::string body = list[1];
  const std::regex quoted(R"re("([^"]*)")re");
  for (auto it = std::sregex_iterator(body.begin(), body.end(), quoted);
       it != std::sregex_iterator(); ++it) {
    names.push_back((*it)[1]);
  }
  return names;
}

TEST(FuzzTables, SeedWriterHasTheMatrixAttributesInOrder) {
  const std::string source = readFile(FLOCK_FUZZ_DIR "/matrix_seeds.py");
  const std::vector<std::string> expected(flockplugin::kMatrixAttributeNames.begin(),
                                          flockplugin::kMatrixAttributeNames.end());
  EXPECT_EQ(pythonList(source, "FLOCK_ATTRS"), expected);
}

TEST(FuzzTables, DictionaryHasEveryMessageAndAttribute) {
  const std::string dict = readFile(FLOCK_FUZZ_DIR "/script.dict");
  ASSERT_FALSE(dict.empty());
  for (const auto& names : {std::vector<const char*>(flockplugin::kListMessageNames.begin(),
                                                     flockplugin::kListMessageNames.end()),
                            std::vector<const char*>(flockplugin::kMatrixAttributeNames.begin(),
                                                     flockplugin::kMatrixAttributeNames.end())}) {
    for (const char* name : names) {
      EXPECT_NE(dict.find("\n\" " + std::string(name) + "\"\n"), std::string::npos) << name;
    }
  }
}

}  // namespace
