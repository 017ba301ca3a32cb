// The patch-script runner behind flockhost, as a library for tests and tools.
//
// A run loads plug-ins from RunOptions::pluginDir, creates objects, sends messages and prints
// everything that leaves an outlet, exactly as flockhost does. The host services are
// process-wide (the plug-ins' C interface has no context), so one run or Session is active
// at a time; the calling thread is the host's main thread for its span. A plug-in's `main`
// runs once per process, at its first load; instances, the console, the defer queue and the
// host generator belong to the run.
//
// Tests find the build's plug-in folder in the compile definition FLOCK_PLUGIN_DIR, which
// the flockscript target passes on to everything that links it.
#pragma once

#include <csignal>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>

namespace flockhost {

struct RunOptions {
  std::string pluginDir;  // the folder holding <patchname>.so
  uint32_t seed = 1;      // start state of jit_rand (0 is taken as 1)
  bool quiet = false;     // print console lines only, not the messages leaving outlets
  bool strict = false;    // any `error:` console line makes the status 1 (the script goes on)
  long workers = 1;       // systhread_parallel's workers (host::setWorkers): 0 one per processor
  // When set and nonzero (a signal handler may set it), the run ends after the current line,
  // or copy of a repeated line, as if the script ended there.
  const volatile std::sig_atomic_t* stop = nullptr;
};

// Runs a whole script: stdout goes to `out` (outlet lines, unless quiet, and console lines, in
// order), a script error to `err` as "flockhost: LINE: reason". Gives the exit status, 0 or 1:
// 1 also when an object marked the run failed (markRunFailed), up to the freeing of the
// instances left at the end (their destructors run), and with `strict` when any console error
// was printed, which adds one line to `err` saying how many.
int runScript(std::string_view script, const RunOptions& options, std::ostream& out,
              std::ostream& err);

// [any thread] Makes the active run's status 1 although its script goes on: for objects whose
// failure is the run's outcome, such as a drawing that could not write its file (after the
// object printed why). Without an active run it does nothing.
void markRunFailed();

// The frames a script will draw, to tell how far a run is: the most bangs (and outputmatrix
// requests) its lines send to any one instance, as each makes a frame of the drawings that
// instance feeds; 0 when it sends none. Lines that do not parse count nothing.
long scriptFrames(std::string_view script);

// A run that is driven line by line, for fixtures that create objects with script lines and
// then call into them directly. Ends (frees every instance) when destroyed. Constructing a
// second Session while one is alive throws std::logic_error.
class Session {
 public:
  Session(const RunOptions& options, std::ostream& out);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // One script line (a `repeat` line counts as one), then the deferred work it queued and the
  // end-of-line call of the host-made objects (host::endLine), for each copy.
  // Gives false on a script error and sets *reason (without the "flockhost: N:" prefix).
  bool line(std::string_view text, std::string* reason = nullptr);
  // Lines one by one, numbered from 1; stops at the first error, which goes to `err` as
  // "flockhost: LINE: reason". Gives 0 or 1. A line naming an instance whose `obj` line
  // failed says so with that line's number, as the failure itself was reported there.
  int run(std::string_view script, std::ostream& err);

  // The instance record of a live object, or null.
  void* object(std::string_view name) const;
  // The Jitter object that a matrix object wraps (max_jit_obex_jitob_get), or null.
  void* jitObject(std::string_view name) const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace flockhost
