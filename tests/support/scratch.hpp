// What tests that run programs share: a scratch folder of the test process's own, removed when
// its tests end, a file read whole, a command's output, and a run's status with what it printed.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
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

// What a shell command prints on standard output, and in *OK whether it exited with 0.
inline std::string capture(const std::string& command, bool* ok = nullptr) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buf[1 << 16];
  for (size_t n; (n = fread(buf, 1, sizeof buf, pipe)) > 0;) out.append(buf, n);
  const int status = pclose(pipe);
  if (ok != nullptr) *ok = status == 0;
  return out;
}

// A run's exit status and what it printed on each stream.
struct Result {
  int status;
  std::string out, err;
};

}  // namespace flocktest
