// What tests that run programs share: a scratch folder of the test process's own, removed when
// its tests end, a file read whole, and a run's status with what it printed.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace flocktest {

inline const std::filesystem::path& scratch() {
  static const std::filesystem::path dir = [] {
    auto d = std::filesystem::temp_directory_path() / ("flock_test_" + std::to_string(getpid()));
    std::filesystem::create_directories(d);
    return d;
  }();
  return dir;
}

struct RemoveScratch : testing::Environment {
  void TearDown() override { std::filesystem::remove_all(scratch()); }
};
inline const auto* const gRemoveScratch = testing::AddGlobalTestEnvironment(new RemoveScratch);

inline std::string readAll(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// A run's exit status and what it printed on each stream.
struct Result {
  int status;
  std::string out, err;
};

}  // namespace flocktest
