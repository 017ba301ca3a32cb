// Patch scripts run in flockhost's runner, and their printed output taken apart: the lines,
// and the matrices with their cells. Shared by the tests of every object.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "flockhost/runner.hpp"

namespace flocktest {

// A matrix as flockhost prints it: "NAME OUTLET: jit_matrix TYPE PLANES DIMS...", then cells.
struct PrintedMatrix {
  std::string source;  // "NAME OUTLET"
  std::string header;  // "jit_matrix TYPE PLANES DIMS..."
  std::string type;
  int planes = 0;
  std::vector<int> dims;
  std::vector<std::string> coords;        // "i,j" per cell, in print order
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
      run.matrices.back().coords.push_back(w[0].substr(0, w[0].size() - 1));
      run.matrices.back().cells.push_back(cell);
      continue;
    }
    run.lines.push_back(line);
    const auto w = words(line);
    if (w.size() >= 5 && w[2] == "jit_matrix") {
      PrintedMatrix m;
      m.source = w[0] + " " + w[1].substr(0, w[1].size() - 1);
      m.header = line.substr(line.find("jit_matrix"));
      m.type = w[3];
      m.planes = std::stoi(w[4]);
      for (size_t i = 5; i < w.size(); ++i) m.dims.push_back(std::stoi(w[i]));
      run.matrices.push_back(m);
    }
  }
  return run;
}

// Runs a patch script in the runner, with the host generator seeded with SEED.
inline ScriptRun runScript(std::string_view script, uint32_t seed = 1) {
  std::ostringstream out;
  std::ostringstream err;
  const int status =
      flockhost::runScript(script, flockhost::RunOptions{FLOCK_PLUGIN_DIR, seed}, out, err);
  return parse(status, out.str(), err.str());
}

inline std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The lines that begin with prefix ("f 0: list", "error:"), prefix included.
inline std::vector<std::string> linesWith(const ScriptRun& run, std::string_view prefix) {
  std::vector<std::string> found;
  for (const std::string& line : run.lines) {
    if (line.rfind(prefix, 0) == 0) found.push_back(line);
  }
  return found;
}

// The whitespace-separated tokens after the first `skip` tokens of a line.
inline std::vector<std::string> tokens(const std::string& line, size_t skip = 0) {
  std::vector<std::string> all = words(line);
  if (skip >= all.size()) return {};
  return {all.begin() + static_cast<long>(skip), all.end()};
}

// The atoms of an outlet line "NAME OUTLET: SELECTOR ATOM ..." as doubles.
inline std::vector<double> atomsOf(const std::string& line) {
  std::vector<double> values;
  for (const std::string& t : tokens(line, 3)) values.push_back(std::stod(t));
  return values;
}

}  // namespace flocktest
