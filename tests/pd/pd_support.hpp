// Runs real Pd headless on a patch and reads what it printed; runs flockhost on a script; reads
// both into comparable messages.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "scratch.hpp"

namespace flockpdtest {

using flocktest::readAll;

// A command's standard output and error together, and whether it exited with 0.
struct RunResult {
  std::string output;
  bool ok = false;
};

RunResult runCommand(const std::string& command);
// pd -nogui -nosound -noprefs -nrt -batch with the externals' folder and the test library, on
// PATCH (ending in "; pd quit"), stopped after TIMEOUT seconds, started in the patch's folder.
// ENV: variables for Pd's environment ("NAME=VALUE ..."), or none.
RunResult runPd(const std::string& patch, const std::string& pathDir = FLOCK_PD_DIR,
                int timeout = 60, const std::string& env = "");
RunResult runFlockhost(const std::string& script);

// A message as printed, its numbers as Pd carries them (32-bit floats).
struct Message {
  std::string selector;
  std::vector<std::string> symbols;  // per atom: empty for a number
  std::vector<float> numbers;        // per atom: NaN-safe compare with sameFloat
};

// Lines "LABEL: SELECTOR ATOM..." grouped by LABEL (flockhost's "NAME OUTLET"), in order.
// flockhost's matrices become Pd's `matrix ROWS COLS v...` (a row per boid). Console lines
// ("error: ...") are kept under the label "console" as one symbol each.
using Streams = std::map<std::string, std::vector<Message>>;
Streams parsePd(const std::string& output);
Streams parseFlockhost(const std::string& output);

bool sameFloat(float a, float b);  // bit for bit, every NaN equal
// An empty string when equal, else where they first differ.
std::string compare(const std::vector<Message>& want, const std::vector<Message>& got);

std::string writeTemp(const std::string& name, const std::string& text);
// PATH holding TEXT, its folders made as needed.
void writeFile(const std::string& path, const std::string& text);
std::string replaceAll(std::string text, const std::string& from, const std::string& to);

}  // namespace flockpdtest
