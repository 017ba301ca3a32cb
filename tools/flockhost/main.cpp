// flockhost: loads plug-ins and runs a patch script against them, printing every message
// that leaves an outlet (unless --quiet) and every console line on standard output.
#include <charconv>
#include <csignal>
#include <filesystem>
#include <iostream>
#include <string>
#include <string_view>

#include "builtins.hpp"
#include "flockhost/runner.hpp"
#include "script_source.hpp"

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#else
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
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

// The signal that asked the run to stop, or 0.
volatile std::sig_atomic_t gStopSignal = 0;

extern "C" void requestStop(int signal) {
  gStopSignal = signal;
}

// Ctrl-C, a kill and a closed standard output end the run after its current line, so that the
// instances are freed and the drawings finish their files from the frames they have.
void catchStopSignals() {
#if defined(_WIN32)
  std::signal(SIGINT, requestStop);
  std::signal(SIGTERM, requestStop);
#else
  struct sigaction action {};
  action.sa_handler = requestStop;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (const int signal : {SIGINT, SIGTERM, SIGPIPE}) sigaction(signal, &action, nullptr);
#endif
}

const char* signalName(int signal) {
  switch (signal) {
    case SIGINT:
      return "SIGINT";
    case SIGTERM:
      return "SIGTERM";
    default:
      return "SIGPIPE";
  }
}

// A closed standard stream gets /dev/null, so that no file the run opens takes its number
// (console lines would go into a drawing's file). Gives whether standard input was closed.
bool guardStandardStreams() {
#if defined(_WIN32)
  return false;
#else
  bool stdinClosed = false;
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    if (fd == 0) stdinClosed = true;
    // The lowest free number: this very one, as the ones below are open.
    if (open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY) != fd) return stdinClosed;
  }
  return stdinClosed;
#endif
}

}  // namespace

int main(int argc, char** argv) {
  const bool stdinClosed = guardStandardStreams();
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
        std::error_code ec;
        if (!std::filesystem::is_directory(value, ec)) {
          return usageError("--plugins needs a folder, and \"" + std::string(value) + "\" is none");
        }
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

  std::string script, why;
  if (!flockhost::tools::readScript(scriptPath, stdinClosed, script, &why)) {
    std::cerr << "flockhost: cannot read "
              << (scriptPath == "-" ? "standard input" : "\"" + scriptPath + "\"") << ": " << why
              << "\n";
    return 2;
  }
  flockhost::tools::registerBuiltins();
  catchStopSignals();
  options.stop = &gStopSignal;
  // An empty folder means the program's own folder, where the build puts the plug-ins.
  const int status = flockhost::runScript(script, options, std::cout, std::cerr);
  std::cout.flush();
  if (const int signal = gStopSignal) {
    std::cerr << "flockhost: stopped by " << signalName(signal) << "\n" << std::flush;
    // Ends as the signal would have, now that the files are complete.
    std::signal(signal, SIG_DFL);
    std::raise(signal);
  }
  return status;
}
