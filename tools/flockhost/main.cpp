// flockhost: loads plug-ins and runs a patch script against them, printing every message
// that leaves an outlet (unless --quiet) and every console line on standard output.
#include <charconv>
#include <csignal>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>

#include "builtins.hpp"
#include "flockhost/host.hpp"
#include "flockhost/runner.hpp"
#include "progress.hpp"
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

constexpr const char* kUsage =
    "usage: flockhost [--plugins DIR] [--seed N] [--quiet] [--strict] SCRIPT";

constexpr const char* kHelp =
    R"(Loads plug-in objects and runs a patch script against them, printing every
message that leaves an outlet and every console line on standard output.

Options (a value follows as the next word or after "=": --seed 7, --seed=7):
  --plugins DIR  the plug-ins' folder (CLASS.so); default: this program's
  --seed N       the start of the generator jit_rand, 0 to 4294967295 (1)
  --threads N    threads lent to the objects, 0 (one per processor) to 256 (1)
  --quiet        print console lines only, not messages leaving outlets
  --strict       exit 1 if any console error ("error: ...") was printed
  -h, --help     this text
  SCRIPT         the script file, "-" for standard input ("--" ends options)

Script lines (one a line; "#" starts a comment):
  obj NAME CLASS [ARG ...]         make an instance of CLASS named NAME
  connect A OUTLET B INLET         a cord from A's outlet to B's inlet
  NAME SELECTOR [ATOM ...]         a message to NAME's inlet 0 (bang, list, 3)
  @sched NAME SELECTOR [ATOM ...]  the same, delivered on the scheduler thread
  repeat COUNT LINE                COUNT copies of LINE
  assist NAME inlet|outlet INDEX   print the assist text
  free NAME                        destroy the instance
Built-in classes: print [NAME]; where built, record and plot FILE [W H].

Exit status: 0 when the script ran to its end; 1 on a script error (on standard
error as "flockhost: LINE: reason"), when a record or plot could not write its
file, or with --strict on a console error; 2 for a usage error or a script that
cannot be read.

Example:
  printf 'obj f flock2d 3\nf bang\n' | flockhost --strict -
)";

int usageError(const std::string& why) {
  std::cerr << "flockhost: " << why << "\n" << kUsage << "\n";
  return 2;
}

bool readSeed(std::string_view text, uint32_t& seed) {
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seed);
  return ec == std::errc() && end == text.data() + text.size();
}

bool readWorkers(std::string_view text, long& workers) {
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), workers);
  return ec == std::errc() && end == text.data() + text.size() && workers >= 0 &&
         workers <= flockhost::host::maxWorkers();
}

// The signal that asked the run to stop, or 0.
volatile std::sig_atomic_t gStopSignal = 0;

extern "C" void requestStop(int signal) {
  gStopSignal = signal;
}

// Ctrl-C, a kill, a closed terminal and a closed standard output end the run after its current
// line, so that the instances are freed and the drawings finish their files from the frames
// they have. A file-size limit is a write error instead (EFBIG), which the drawing handles as
// any other: the default action would end the run with the part file left behind.
void catchStopSignals() {
#if defined(_WIN32)
  std::signal(SIGINT, requestStop);
  std::signal(SIGTERM, requestStop);
#else
  struct sigaction action {};
  action.sa_handler = requestStop;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) sigaction(signal, &action, nullptr);
  std::signal(SIGXFSZ, SIG_IGN);
#endif
}

const char* signalName(int signal) {
  switch (signal) {
    case SIGINT:
      return "SIGINT";
    case SIGTERM:
      return "SIGTERM";
#if !defined(_WIN32)
    case SIGHUP:
      return "SIGHUP";
#endif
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
  bool optionsEnded = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (!optionsEnded && arg == "--") {
      optionsEnded = true;
      continue;
    }
    const bool isOption = !optionsEnded && arg.size() > 1 && arg[0] == '-';
    if (!isOption) {
      if (haveScript) return usageError("only one SCRIPT");
      scriptPath = arg;
      haveScript = true;
      continue;
    }
    // --NAME=VALUE is the same as --NAME VALUE.
    std::optional<std::string_view> attached;
    if (const size_t eq = arg.find('='); arg.starts_with("--") && eq != std::string_view::npos) {
      attached = arg.substr(eq + 1);
      arg = arg.substr(0, eq);
    }
    const bool takesValue = arg == "--plugins" || arg == "--seed" || arg == "--threads";
    const bool known =
        takesValue || arg == "--quiet" || arg == "--strict" || arg == "--help" || arg == "-h";
    if (!known) return usageError("unknown option \"" + std::string(argv[i]) + "\"");
    if (attached && !takesValue) {
      return usageError(std::string(arg) + " takes no value, not \"" + std::string(*attached) +
                        "\"");
    }
    if (arg == "--help" || arg == "-h") {
      std::cout << kUsage << "\n\n" << kHelp;
      return 0;
    }
    if (arg == "--quiet") {
      options.quiet = true;
    } else if (arg == "--strict") {
      options.strict = true;
    } else {
      if (!attached && i + 1 >= argc) return usageError(std::string(arg) + " needs a value");
      const std::string_view value = attached ? *attached : std::string_view(argv[++i]);
      if (arg == "--plugins") {
        std::error_code ec;
        if (!std::filesystem::is_directory(value, ec)) {
          return usageError("--plugins needs a folder, and \"" + std::string(value) + "\" is none");
        }
        options.pluginDir = value;
      } else if (arg == "--threads") {
        if (!readWorkers(value, options.workers)) {
          return usageError("--threads needs a whole number from 0 (one per processor) to " +
                            std::to_string(flockhost::host::maxWorkers()) + ", not \"" +
                            std::string(value) + "\"");
        }
      } else if (!readSeed(value, options.seed)) {
        return usageError("--seed needs an unsigned 32-bit integer, not \"" + std::string(value) +
                          "\"");
      }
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
#if FLOCK_HAVE_DRAWING
  flockhost::tools::expectFrames(flockhost::scriptFrames(script));
#endif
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
