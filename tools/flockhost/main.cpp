// flockhost: loads plug-ins and runs a patch script against them, printing every message
// that leaves an outlet (unless --quiet) and every console line on standard output.
#include <charconv>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <string_view>

#include "builtins.hpp"
#include "flockhost/runner.hpp"

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#endif

namespace {

constexpr const char* kUsage = "usage: flockhost [--plugins DIR] [--seed N] [--quiet] SCRIPT";

int usageError(const std::string& why) {
  std::cerr << "flockhost: " << why << "\n" << kUsage << "\n";
  return 2;
}

bool readSeed(std::string_view text, uint32_t& seed) {
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seed);
  return ec == std::errc() && end == text.data() + text.size();
}

}  // namespace

int main(int argc, char** argv) {
#if defined(_WIN32)
  // Binary streams: the output is the same bytes as on other systems, with no carriage returns.
  _setmode(_fileno(stdin), _O_BINARY);
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
#endif
  std::ios::sync_with_stdio(false);
  flockhost::RunOptions options;
  std::string scriptPath;
  bool haveScript = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::cout << kUsage << "\n";
      return 0;
    }
    if (arg == "--quiet") {
      options.quiet = true;
    } else if (arg == "--plugins" || arg == "--seed") {
      if (i + 1 >= argc) return usageError(std::string(arg) + " needs a value");
      const std::string_view value = argv[++i];
      if (arg == "--plugins") {
        options.pluginDir = value;
      } else if (!readSeed(value, options.seed)) {
        return usageError("--seed needs an unsigned 32-bit integer, not \"" + std::string(value) +
                          "\"");
      }
    } else if (arg.size() > 1 && arg[0] == '-' && arg != "-") {
      return usageError("unknown option \"" + std::string(arg) + "\"");
    } else if (haveScript) {
      return usageError("only one SCRIPT");
    } else {
      scriptPath = arg;
      haveScript = true;
    }
  }
  if (!haveScript) return usageError("no SCRIPT");

  std::string script;
  if (scriptPath == "-") {
    script.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
  } else {
    std::ifstream file(scriptPath, std::ios::binary);
    if (!file) {
      std::cerr << "flockhost: cannot read \"" << scriptPath << "\"\n";
      return 2;
    }
    script.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  }
  flockhost::tools::registerBuiltins();
  // An empty folder means the program's own folder, where the build puts the plug-ins.
  const int status = flockhost::runScript(script, options, std::cout, std::cerr);
  std::cout.flush();
  return status;
}
