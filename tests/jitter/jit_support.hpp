// Shared pieces of the matrix-object tests: running scripts, reading the printed matrices and
// attribute answers back, and the two objects as test parameters.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "jit_flock.hpp"
#include "script_run.hpp"

namespace jittest {

using flocktest::PrintedMatrix;
using flocktest::runScript;
using flocktest::ScriptRun;
using flocktest::words;

// The values of the last answer "NAME 1: ATTR V ..." to a getATTR, as printed.
inline std::vector<std::string> answer(const ScriptRun& run, std::string_view attr,
                                       std::string_view name = "j") {
  const std::string prefix = std::string(name) + " 1: " + std::string(attr);
  for (auto it = run.lines.rbegin(); it != run.lines.rend(); ++it) {
    if (*it == prefix || it->rfind(prefix + " ", 0) == 0) {
      const auto w = words(*it);
      return {w.begin() + 3, w.end()};
    }
  }
  ADD_FAILURE() << "no answer for " << attr << " in\n" << run.out;
  return {};
}

inline std::string joined(const std::vector<std::string>& values) {
  std::string s;
  for (const auto& v : values) s += (s.empty() ? "" : " ") + v;
  return s;
}

// What the tests need to know of each object.
struct Object {
  const char* cls;
  int dim;
};
inline const Object kSpatial{"jit.flock3d", 3};
inline const Object kPlanar{"jit.flock2d", 2};

inline void PrintTo(const Object& o, std::ostream* os) { *os << o.cls; }

inline std::string objectName(const testing::TestParamInfo<Object>& info) {
  return info.param.dim == 3 ? "spatial" : "planar";
}

// A script line creating instance j of the object with ARGS.
inline std::string create(const Object& o, std::string_view args = "") {
  return std::string("obj j ") + o.cls + (args.empty() ? "" : " ") + std::string(args) + "\n";
}

// "a b c" for the first n of the given coordinates (both objects take the same script text).
inline std::string coords(int n, std::initializer_list<const char*> values) {
  std::string s;
  int i = 0;
  for (const char* v : values) {
    if (i++ == n) break;
    // Appended piece by piece: GCC 12 warns falsely (-Wrestrict) on "literal" + std::string.
    if (!s.empty()) s += ' ';
    s += v;
  }
  return s;
}

}  // namespace jittest
