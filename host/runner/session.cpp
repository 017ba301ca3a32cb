// Running patch scripts against the host: one line at a time, then the deferred work.
#include <algorithm>
#include <atomic>
#include <limits>
#include <ostream>
#include <stdexcept>
#include <unordered_map>

#include "flockhost/host.hpp"
#include "flockhost/runner.hpp"
#include "script.hpp"

namespace flockhost {

namespace {

// Claimed by the Session constructor and released at the end of its destructor; markRunFailed
// reads it to tell whether a run is active.
std::atomic<bool> gSessionActive{false};
// Outlives the Session so that runScript can read it after the instances are freed; the next
// Session clears it.
std::atomic<bool> gRunFailed{false};

// Gives false so that a caller can set the reason and return in one statement. A null reason drops
// the text.
bool fail(std::string* reason, std::string text) {
  if (reason) *reason = std::move(text);
  return false;
}

std::string quoted(const std::string& s) {
  return "\"" + s + "\"";
}

}  // namespace

struct Session::State {
  RunOptions options;
  std::ostream& out;
  long directLines = 0;  // lines given to Session::line, numbered as run numbers its own
  // Names whose obj line made no instance (its constructor said why), with the latest such line.
  std::unordered_map<std::string, long> unmade;

  // Read afresh at each call, since a signal handler may set the flag in the middle of a run.
  bool stopRequested() const { return options.stop && *options.stop != 0; }
  bool runLine(std::string_view text, long number, std::string* reason);

  // A later line points at the obj line that failed rather than hiding its error.
  bool missing(const std::string& name, std::string* reason) const {
    const auto it = unmade.find(name);
    if (it == unmade.end()) return fail(reason, "unknown instance " + quoted(name));
    return fail(reason, "instance " + quoted(name) + " was not made (see line " +
                            std::to_string(it->second) + ")");
  }

  // One copy of a parsed line, the script's line NUMBER.
  bool execute(const script::Line& line, long number, std::string* reason) {
    using Kind = script::Line::Kind;
    if (line.kind == Kind::empty) return true;
    host::Instance* inst = host::findInstance(line.name);
    if (line.kind == Kind::obj) {
      // The name is checked before the class is looked up, so a duplicate name never loads a
      // plug-in.
      if (inst) return fail(reason, "instance name " + quoted(line.name) + " already in use");
      host::ObjectClass* cls = host::findClass(line.other, options.pluginDir, reason);
      if (!cls) return false;
      if (host::createInstance(cls, line.name, static_cast<long>(line.atoms.size()),
                               line.atoms.data())) {
        // A name that failed before and is made now must lose its old entry, or its use after a
        // later free would be blamed on that old line.
        unmade.erase(line.name);
      } else {
        unmade.insert_or_assign(line.name, number);
      }
      // A refused creation is not a script error: the script goes on, and fails only at a later
      // line that needs the instance.
      return true;
    }
    if (!inst) return missing(line.name, reason);
    switch (line.kind) {
      case Kind::connect: {
        host::Instance* to = host::findInstance(line.other);
        if (!to) return missing(line.other, reason);
        // Checking the outlet first lets a false from connect below be reported as a bad inlet.
        if (line.first < 0 || line.first >= host::outletCount(inst)) {
          return fail(reason, "bad connect: " + quoted(line.name) + " has no outlet " +
                                  std::to_string(line.first));
        }
        if (!host::connect(inst, line.first, to, line.second)) {
          return fail(reason, "bad connect: " + quoted(line.other) + " has no inlet " +
                                  std::to_string(line.second));
        }
        return true;
      }
      case Kind::send: {
        // Capturing by reference is sound because runOnScheduler waits for the job, so the line
        // and instance pointer outlive it.
        const auto deliver = [&] {
          host::send(inst, 0, line.selector, static_cast<long>(line.atoms.size()),
                     line.atoms.data());
        };
        if (line.scheduler) {
          host::runOnScheduler(deliver);
        } else {
          deliver();
        }
        return true;
      }
      case Kind::assist: {
        const std::string text = host::assistText(inst, line.first, line.second);
        std::string printed = line.name + " assist " + (line.first == 1 ? "inlet " : "outlet ") +
                              std::to_string(line.second) + ":";
        if (!text.empty()) printed += " " + text;
        host::printLine(printed);
        return true;
      }
      case Kind::free:
        host::destroyInstance(inst);
        return true;
      default:
        return true;
    }
  }
};

Session::Session(const RunOptions& options, std::ostream& out) {
  // The exchange tests and claims in one step. When it throws, the destructor does not run, so the
  // flag stays with the Session that holds it.
  if (gSessionActive.exchange(true)) {
    throw std::logic_error("flockhost: a run is already active in this process");
  }
  gRunFailed.store(false);
  state_.reset(new State{options, out, 0, {}});
  // beginRun comes first because it starts every run with outlet lines on and one worker; the
  // options set before it would be lost.
  host::beginRun(out, options.seed);
  host::setOutletLines(!options.quiet);
  host::setWorkers(options.workers);
}

Session::~Session() {
  // Destructors run in here may still print to the stream and call markRunFailed, so the active
  // flag is cleared last.
  host::endRun();
  state_->out.flush();
  gSessionActive.store(false);
}

bool Session::State::runLine(std::string_view text, long number, std::string* reason) {
  script::Line line;
  if (!script::parseLine(text, line, reason)) return false;
  // Stop is tested before each copy, the first included. A stopped line still counts as a success.
  for (long i = 0; i < line.copies && !stopRequested(); ++i) {
    const bool ok = execute(line, number, reason);
    // Runs after a failed copy too, so work already queued is done before the error is returned.
    host::runDeferred();
    host::endLine();
    if (!ok) return false;
  }
  return true;
}

bool Session::line(std::string_view text, std::string* reason) {
  // Malformed and failed lines take a number as well, which keeps the line numbers in "was not
  // made" messages right.
  return state_->runLine(text, ++state_->directLines, reason);
}

int Session::run(std::string_view text, std::ostream& err) {
  long number = 0;
  while (!text.empty() && !state_->stopRequested()) {
    const size_t end = text.find('\n');
    const std::string_view current = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    ++number;
    std::string reason;
    if (!state_->runLine(current, number, &reason)) {
      // Flushed before the error is written, so that output printed earlier comes first when both
      // streams share a terminal.
      state_->out.flush();
      err << "flockhost: " << number << ": " << reason << '\n';
      err.flush();
      return 1;
    }
  }
  state_->out.flush();
  return 0;
}

void* Session::object(std::string_view name) const {
  return host::recordOf(host::findInstance(name));
}

void* Session::jitObject(std::string_view name) const {
  void* x = object(name);
  return x ? max_jit_obex_jitob_get(x) : nullptr;
}

int runScript(std::string_view script, const RunOptions& options, std::ostream& out,
              std::ostream& err) {
  int status = 0;
  // The count covers the whole process, so the errors of this run are the difference from here.
  const uint64_t errorsBefore = host::consoleErrorCount();
  {
    // The instances are freed, and may fail, only when the session ends.
    Session session(options, out);
    status = session.run(script, err);
  }
  // Read after the block above has closed, to include failures marked while the instances were
  // freed.
  if (status == 0 && gRunFailed.load()) status = 1;
  const uint64_t errors = host::consoleErrorCount() - errorsBefore;
  // Skipped when the status is already 1, so a script error or a marked failure gets no strict
  // line.
  if (status == 0 && options.strict && errors > 0) {
    // Each error is on standard output already; this says why the status is 1.
    err << "flockhost: " << errors << " console error" << (errors == 1 ? "" : "s")
        << " (strict run)\n";
    err.flush();
    status = 1;
  }
  return status;
}

long scriptFrames(std::string_view script) {
  // gensym gives one pointer per name, so selectors can be compared by address below.
  static t_symbol* const sBang = gensym("bang");
  static t_symbol* const sOutputmatrix = gensym("outputmatrix");
  std::unordered_map<std::string, long> sent;
  long most = 0;
  while (!script.empty()) {
    const size_t end = script.find('\n');
    const std::string_view text = script.substr(0, end);
    script = end == std::string_view::npos ? std::string_view() : script.substr(end + 1);
    script::Line line;
    if (!script::parseLine(text, line, nullptr) || line.kind != script::Line::Kind::send ||
        (line.selector != sBang && line.selector != sOutputmatrix)) {
      continue;
    }
    long& n = sent[line.name];
    // Tests the room left before adding, as signed overflow is undefined: with n 2 below the
    // maximum and 5 copies, 5 > 2 gives the maximum.
    n = line.copies > std::numeric_limits<long>::max() - n ? std::numeric_limits<long>::max()
                                                           : n + line.copies;
    // Kept per instance, not summed: 10 bangs to one and 4 to another give 10.
    most = std::max(most, n);
  }
  return most;
}

void markRunFailed() {
  if (gSessionActive.load()) gRunFailed.store(true);
}

}  // namespace flockhost
