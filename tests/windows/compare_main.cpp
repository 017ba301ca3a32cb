// flock_wincompare: the verdicts of the Windows comparison, one report line each.
//   flock_wincompare output SCRIPT LINUX_OUT WINDOWS_OUT   outputs of one script
//   flock_wincompare trig LINUX_PROBE WINDOWS_PROBE         the two seeding-angle probes
// Exit status: 0 equal (within the atan2 freedom), 1 different, 2 a file cannot be read.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "compare.hpp"

namespace {

bool readFile(const char* path, std::string& text) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::cerr << "flock_wincompare: cannot read \"" << path << "\"\n";
    return false;
  }
  std::ostringstream s;
  s << in.rdbuf();
  text = s.str();
  return true;
}

int usage() {
  std::cerr << "usage: flock_wincompare output SCRIPT LINUX_OUT WINDOWS_OUT\n"
               "       flock_wincompare trig LINUX_PROBE WINDOWS_PROBE\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "output" && argc == 5) {
    std::string script, linuxOut, windowsOut;
    if (!readFile(argv[2], script) || !readFile(argv[3], linuxOut) ||
        !readFile(argv[4], windowsOut)) {
      return 2;
    }
    const wincompare::Comparison c =
        wincompare::compareOutputs(wincompare::angleSources(script), linuxOut, windowsOut);
    std::cout << wincompare::describe(c) << "\n";
    return c.same() ? 0 : 1;
  }
  if (mode == "trig" && argc == 4) {
    std::string linuxProbe, windowsProbe;
    if (!readFile(argv[2], linuxProbe) || !readFile(argv[3], windowsProbe)) return 2;
    const wincompare::TrigComparison c = wincompare::compareTrig(linuxProbe, windowsProbe);
    for (const std::string& line : wincompare::describe(c)) std::cout << line << "\n";
    return !c.valid ? 2 : c.same() ? 0 : 1;
  }
  return usage();
}
