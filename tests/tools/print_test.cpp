// The print object and --quiet: what reaches a print prints as the outlet line would, and a
// quiet run prints the console and the prints, nothing else.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "builtins.hpp"
#include "flockhost/runner.hpp"

namespace {

struct Result {
  int status;
  std::string out, err;
};

Result runScript(const std::string& script, bool quiet) {
  flockhost::tools::registerBuiltins();
  flockhost::RunOptions options{FLOCK_PLUGIN_DIR, 1, quiet};
  std::ostringstream out, err;
  const int status = flockhost::runScript(script, options, out, err);
  return {status, out.str(), err.str()};
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> all;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) all.push_back(line);
  return all;
}

// The lines of TEXT that begin with PREFIX, with the prefix cut off.
std::vector<std::string> after(const std::string& text, const std::string& prefix) {
  std::vector<std::string> found;
  for (const std::string& line : lines(text)) {
    if (line.rfind(prefix, 0) == 0) found.push_back(line.substr(prefix.size()));
  }
  return found;
}

// A flock's lists, a matrix with its cells, numbers, a symbol message and a console error.
// The list flock is placed by hand: its plug-in's generator runs on from one run to the next.
const char* const kPatch =
    "obj f flock2d 2 2\n"
    "f set_pos 0 0.1 0.2\nf set_pos 1 -0.3 0.4\nf set_dir 0 1 0\nf set_dir 1 0 1\n"
    "f set_speed 0 0.2\nf set_speed 1 0.2\n"
    "obj j jit.flock2d @number 2\n"
    "obj p print boids\n"
    "connect f 0 p 0\n"
    "connect j 0 p 0\n"
    "f bang\n"
    "j bang\n"
    "f frobnicate\n"
    "p 1.5\n"
    "p -7\n"
    "p list 1 2.5 abc\n"
    "p hello world 7\n";

TEST(Print, PrintsExactlyWhatLeftTheOutletsCorded) {
  const Result loud = runScript(kPatch, false);
  ASSERT_EQ(loud.status, 0) << loud.err;
  // Everything the flock and the matrix object sent reached the print, line for line.
  std::vector<std::string> sent = after(loud.out, "f 0: ");
  const std::vector<std::string> matrix = after(loud.out, "j 0: ");
  ASSERT_EQ(sent.size(), 2u);
  ASSERT_EQ(matrix.size(), 1u);
  EXPECT_EQ(matrix[0], "jit_matrix float32 2 2 1");
  sent.push_back(matrix[0]);
  const std::vector<std::string> printed = after(loud.out, "boids: ");
  ASSERT_GE(printed.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(printed.begin(), printed.begin() + 3), sent);
  // A matrix's cell lines follow its header, as in the outlet's own print.
  const std::string cells = loud.out.substr(loud.out.find("j 0: jit_matrix"));
  const std::string printedCells = loud.out.substr(loud.out.find("boids: jit_matrix"));
  EXPECT_EQ(lines(cells)[1], lines(printedCells)[1]);
  EXPECT_EQ(lines(cells)[2], lines(printedCells)[2]);
}

TEST(Print, QuietKeepsOnlyTheConsoleAndThePrints) {
  const Result loud = runScript(kPatch, false);
  const Result quiet = runScript(kPatch, true);
  ASSERT_EQ(quiet.status, 0) << quiet.err;
  // The quiet run is the loud one without its outlet lines (each matrix cell line follows the
  // outlet line it belongs to).
  std::string expected;
  bool inOutletMatrix = false;
  for (const std::string& line : lines(loud.out)) {
    const bool outletLine = line.rfind("f 0: ", 0) == 0 || line.rfind("j 0: ", 0) == 0;
    if (outletLine) inOutletMatrix = line.find("jit_matrix") != std::string::npos;
    if (!outletLine && !(inOutletMatrix && line.rfind("  ", 0) == 0)) {
      inOutletMatrix = false;
      expected += line + "\n";
    }
  }
  EXPECT_EQ(quiet.out, expected);
  const std::vector<std::string> tail = {"error: flock2d: doesn't understand \"frobnicate\"",
                                         "boids: float 1.5", "boids: int -7",
                                         "boids: list 1 2.5 abc", "boids: hello world 7"};
  const std::vector<std::string> all = lines(quiet.out);
  ASSERT_GE(all.size(), tail.size());
  EXPECT_EQ(std::vector<std::string>(all.end() - static_cast<long>(tail.size()), all.end()), tail);
}

TEST(Print, NameDefaultsAndArguments) {
  const Result r = runScript(
      "obj p print\nobj q print 42\np bang\nq list\nassist p inlet 0\nobj x print a b\n", true);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out,
            "print: bang\n42: list\np assist inlet 0: anything: printed on the console\n"
            "error: print: expected \"print [NAME]\"\n");
  // A print that was refused does not exist.
  const Result refused = runScript("obj x print a b\nx bang\n", true);
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err, "flockhost: 2: instance \"x\" was not made (see line 1)\n");
}

TEST(Print, AQuietRunLeavesTheNextRunLoud) {
  runScript("obj f flock2d 1\nf bang\n", true);
  const Result next = runScript("obj f flock2d 1\nf mode 0\nf dump\n", false);
  EXPECT_NE(next.out.find("f 1: neighbors 2\n"), std::string::npos) << next.out;
}

// ---- The program -------------------------------------------------------------------------

std::string scratchFile(const std::string& name, const std::string& text) {
  const auto dir =
      std::filesystem::temp_directory_path() / ("flockhost_tools_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const auto p = dir / name;
  std::ofstream(p) << text;
  return p.string();
}

Result runProgram(const std::string& args) {
  const std::string out = scratchFile("stdout", ""), err = scratchFile("stderr", "");
  const std::string cmd =
      std::string("'") + FLOCKHOST_PATH + "' " + args + " >'" + out + "' 2>'" + err + "'";
  const int raw = std::system(cmd.c_str());
  auto read = [](const std::string& p) {
    std::ifstream in(p);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  };
  return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, read(out), read(err)};
}

TEST(Program, QuietOptionPrintsThePrintsAndTheConsole) {
  const std::string script =
      scratchFile("quiet.txt",
                  "obj f flock2d 1\nobj p print\nconnect f 0 p 0\nf set_pos 0 0.25 -0.5\n"
                  "f speed 0\nf bang\nf nothing\n");
  const Result quiet = runProgram("--quiet '" + script + "'");
  EXPECT_EQ(quiet.status, 0);
  EXPECT_EQ(quiet.out, "print: list 0 0.25 -0.5\nerror: flock2d: doesn't understand \"nothing\"\n");
  EXPECT_EQ(quiet.err, "");
  const Result loud = runProgram("'" + script + "'");
  EXPECT_EQ(loud.out,
            "f 0: list 0 0.25 -0.5\nprint: list 0 0.25 -0.5\n"
            "error: flock2d: doesn't understand \"nothing\"\n");
  // Script errors still go to standard error.
  const Result bad =
      runProgram("--quiet '" + scratchFile("bad.txt", "obj p print\nconnect p 0 p 0\n") + "'");
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.err, "flockhost: 2: bad connect: \"p\" has no outlet 0\n");
}

}  // namespace
