// Shared pieces of the matrix-object tests: running scripts, reading the printed matrices and
// attribute answers back, and the two objects as test parameters.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "flockhost/runner.hpp"
#include "jit_flock.hpp"

namespace jittest {

// A matrix as flockhost prints it: "NAME OUTLET: jit_matrix TYPE PLANES DIMS...", then cells.
struct PrintedMatrix {
  std::string type;
  int planes = 0;
  std::vector<int> dims;
  std::vector<std::vector<float>> cells;  // in memory order
};

struct ScriptRun {
  int status = 0;
  std::string out;
  std::string err;
  std::vector<std::string> lines;       // every line but the cell lines
  std::vector<PrintedMatrix> matrices;  // in the order sent
};

inline std::vector<std::string> words(std::string_view line) {
  std::istringstream in{std::string(line)};
  std::vector<std::string> all;
  for (std::string w; in >> w;) all.push_back(w);
  return all;
}

inline ScriptRun parse(int status, std::string out, std::string err) {
  ScriptRun run{status, std::move(out), std::move(err), {}, {}};
  std::istringstream in(run.out);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("  ", 0) == 0 && !run.matrices.empty()) {
      // "  i,j: v0 v1 ..."
      const auto w = words(line);
      std::vector<float> cell;
      for (size_t i = 1; i < w.size(); ++i) cell.push_back(std::strtof(w[i].c_str(), nullptr));
      run.matrices.back().cells.push_back(cell);
      continue;
    }
    run.lines.push_back(line);
    const auto w = words(line);
    if (w.size() >= 5 && w[2] == "jit_matrix") {
      PrintedMatrix m;
      m.type = w[3];
      m.planes = std::stoi(w[4]);
      for (size_t i = 5; i < w.size(); ++i) m.dims.push_back(std::stoi(w[i]));
      run.matrices.push_back(m);
    }
  }
  return run;
}

inline ScriptRun runScript(std::string_view script, uint32_t seed = 1) {
  std::ostringstream out;
  std::ostringstream err;
  const int status =
      flockhost::runScript(script, flockhost::RunOptions{FLOCK_PLUGIN_DIR, seed}, out, err);
  return parse(status, out.str(), err.str());
}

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
    s += (s.empty() ? "" : " ") + std::string(v);
  }
  return s;
}

}  // namespace jittest
