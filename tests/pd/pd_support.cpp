/*
 * Runs pd or flockhost through the shell and turns what it prints into messages that tests can
 * compare. The two run functions build a command line for runCommand, and the matching parser
 * splits the captured text into Streams by label. Both parsers share the same token and console
 * line helpers, and flockhost's matrices are reshaped on the way so that compare can set them
 * against Pd's. No state is kept between calls.
 */
#include "pd_support.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace flockpdtest {

RunResult runCommand(const std::string& command) {
  RunResult run;
  run.output = flocktest::capture(command + " 2>&1", &run.ok);
  return run;
}

// ENV goes in unquoted so that the shell splits it into separate variables, which pd inherits
// through timeout. The paths sit in single quotes, so they must not contain one. A run that is
// stopped makes timeout exit with 124, which leaves ok false.
RunResult runPd(const std::string& patch, const std::string& pathDir, int timeout,
                const std::string& env) {
  // "/tmp/a.pd" gives "/tmp/" and "a.pd". Without a slash npos + 1 wraps to 0, so the folder is
  // empty and the file is the whole path.
  const std::string folder = patch.substr(0, patch.find_last_of('/') + 1);
  const std::string file = patch.substr(patch.find_last_of('/') + 1);
  // In -batch Pd never ends by itself: every patch quits, and the timeout stops a stray one.
  return runCommand("cd '" + folder + "' && " + (env.empty() ? "" : "env " + env + " ") +
                    "timeout " + std::to_string(timeout) +
                    " pd -nogui -nosound -noprefs -nrt -batch -path '" + pathDir + "' -path '" +
                    FLOCK_PD_TEST_LIB_DIR + "' -lib flocktest '" + file + "'");
}

RunResult runFlockhost(const std::string& script) {
  return runCommand(std::string(FLOCKHOST_EXE) + " --plugins " + FLOCK_PLUGIN_DIR + " '" + script +
                    "'");
}

namespace {

std::vector<std::string> split(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> out;
  for (std::string t; in >> t;) out.push_back(t);
  return out;
}

// Adds one entry to both vectors, which keeps them the same length; compare relies on that. A
// token is a number only if strtod consumes all of it: "1e3" and "nan" are numbers, "7x" is a
// symbol.
void addAtom(Message& m, const std::string& token) {
  // Through double, as the objects round a double to Pd's float.
  char* end = nullptr;
  const auto f = static_cast<float>(std::strtod(token.c_str(), &end));
  if (end && *end == '\0' && !token.empty()) {
    m.symbols.emplace_back();
    m.numbers.push_back(f);
  } else {
    m.symbols.push_back(token);
    m.numbers.push_back(0.0f);
  }
}

Message fromTokens(const std::vector<std::string>& tokens, size_t first) {
  Message m;
  m.selector = first < tokens.size() ? tokens[first] : "";
  for (size_t i = first + 1; i < tokens.size(); ++i) addAtom(m, tokens[i]);
  return m;
}

// The whole line becomes the selector, so compare checks its exact text. Parsers must try this
// before splitting at ": ", or "error: x" would land under a label "error".
bool consoleLine(const std::string& line, Streams& streams) {
  if (line.rfind("error: ", 0) != 0 && line.rfind("post: ", 0) != 0) return false;
  Message m;
  m.selector = line;
  streams["console"].push_back(m);
  return true;
}

}  // namespace

Streams parsePd(const std::string& output) {
  Streams streams;
  std::istringstream in(output);
  for (std::string line; std::getline(in, line);) {
    if (consoleLine(line, streams)) continue;
    const size_t colon = line.find(": ");
    if (colon == std::string::npos) continue;
    streams[line.substr(0, colon)].push_back(fromTokens(split(line.substr(colon + 2)), 0));
  }
  return streams;
}

Streams parseFlockhost(const std::string& output) {
  Streams streams;
  std::istringstream in(output);
  std::string line;
  Message* matrix = nullptr;  // the matrix whose cell lines follow
  int rows = 0;
  size_t values = 0;
  // Closes the open matrix, if there is one. Its size goes in front only now because the columns
  // follow from the count of values: 12 values in 3 rows give 3 4.
  auto finish = [&] {
    if (!matrix) return;
    const int cols = rows > 0 ? static_cast<int>(values / static_cast<size_t>(rows)) : 0;
    matrix->symbols.insert(matrix->symbols.begin(), {"", ""});
    matrix->numbers.insert(matrix->numbers.begin(),
                           {static_cast<float>(rows), static_cast<float>(cols)});
    matrix = nullptr;
  };
  while (std::getline(in, line)) {
    if (matrix && line.rfind("  ", 0) == 0) {
      const std::vector<std::string> t = split(line.substr(line.find(':') + 1));
      for (const std::string& v : t) addAtom(*matrix, v);
      values += t.size();
      continue;
    }
    // Must run before anything more is pushed, since growing the vector could move the message
    // that matrix points to.
    finish();
    if (consoleLine(line, streams)) continue;
    const size_t colon = line.find(": ");
    if (colon == std::string::npos) continue;
    const std::vector<std::string> t = split(line.substr(colon + 2));
    std::vector<Message>& stream = streams[line.substr(0, colon)];
    if (!t.empty() && t[0] == "jit_matrix") {
      // "jit_matrix TYPE PLANES DIMS...": a row per boid, the first dimension's cells when
      // the others are 1 (a flock matrix), else the last dimension's (the render outputs).
      std::vector<int> dims;
      for (size_t i = 3; i < t.size(); ++i) dims.push_back(std::stoi(t[i]));
      bool flat = true;
      for (size_t i = 1; i < dims.size(); ++i) flat = flat && dims[i] == 1;
      // Dims 7 or 7 1 give 7 rows from the first dimension; 4 7 gives 7 from the last.
      rows = dims.empty() ? 0 : flat ? dims[0] : dims.back();
      values = 0;
      stream.push_back(Message{"matrix", {}, {}});
      matrix = &stream.back();
      continue;
    }
    stream.push_back(fromTokens(t, 0));
  }
  // Output may end inside a matrix, which would otherwise lack its rows and columns.
  finish();
  return streams;
}

// Comparing bits tells 0 from -0, which == would not.
bool sameFloat(float a, float b) {
  if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
  uint32_t x, y;
  std::memcpy(&x, &a, sizeof x);
  std::memcpy(&y, &b, sizeof y);
  return x == y;
}

std::string compare(const std::vector<Message>& want, const std::vector<Message>& got) {
  if (want.size() != got.size()) {
    return std::to_string(want.size()) + " messages wanted, " + std::to_string(got.size()) + " got";
  }
  for (size_t i = 0; i < want.size(); ++i) {
    const Message& w = want[i];
    const Message& g = got[i];
    const std::string at = "message " + std::to_string(i) + " (" + w.selector + ")";
    if (w.selector != g.selector) return at + ": selector " + g.selector;
    if (w.numbers.size() != g.numbers.size()) {
      return at + ": " + std::to_string(w.numbers.size()) + " atoms wanted, " +
             std::to_string(g.numbers.size()) + " got";
    }
    for (size_t k = 0; k < w.numbers.size(); ++k) {
      if (w.symbols[k] != g.symbols[k] || !sameFloat(w.numbers[k], g.numbers[k])) {
        std::ostringstream why;
        // Nine digits are enough to tell any two different floats apart.
        why.precision(9);
        why << at << ", atom " << k << ": wanted " << (w.symbols[k].empty() ? "" : w.symbols[k])
            << w.numbers[k] << ", got " << g.symbols[k] << g.numbers[k];
        return why.str();
      }
    }
  }
  return {};
}

std::string writeTemp(const std::string& name, const std::string& text) {
  const std::string path = testing::TempDir() + name;
  // The unnamed stream is closed at the end of this statement, so the text is written out before
  // the caller gets the path.
  std::ofstream(path) << text;
  return path;
}

void writeFile(const std::string& path, const std::string& text) {
  const std::filesystem::path p(path);
  if (p.has_parent_path()) std::filesystem::create_directories(p.parent_path());
  std::ofstream out(p);
  out << text;
  EXPECT_TRUE(out.good()) << "could not write " << path;
}

std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
  // The search resumes after the inserted text, so replacing "a" with "aa" ends. FROM must not be
  // empty, as it would match at every position without end.
  for (size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size()) {
    text.replace(at, from.size(), to);
  }
  return text;
}

}  // namespace flockpdtest
