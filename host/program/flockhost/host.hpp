// The host side of the host services: what a host program (the script runner, and host-made
// objects such as flockhost's print, record and plot) uses to load classes, make instances, patch cords,
// send messages and run the threads. Plug-ins never include this; they see maxapi.h and
// jitapi.h only.
//
// Threads: [main] the run's main thread only; [any] main or scheduler thread.
#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <string>
#include <string_view>

#include "flockhost/class_record.hpp"
#include "jitapi.h"
#include "maxapi.h"

namespace flockhost::host {

struct Instance;

// A class of patch objects. Plug-in classes are made by setup; host-made classes derive from
// this and are registered with registerClass. An instance record starts with t_object and is
// made with newobject(this) inside construct, which also makes the outlets (outlet_new) and
// may set the inlet count (setInletCount).
class HOST_API ObjectClass : public t_class {
 public:
  explicit ObjectClass(std::string name, size_t recordSize = sizeof(t_object))
      : name_(std::move(name)),
        recordSize_(recordSize < sizeof(t_object) ? sizeof(t_object) : recordSize) {}
  const std::string& name() const { return name_; }
  size_t recordSize() const { return recordSize_; }  // what newobject allocates

  // [main] A new record, or null when creation fails (after printing why).
  virtual t_object* construct(long argc, const t_atom* argv) = 0;
  // [main] Undo construct's work; the host then releases the record and its outlets.
  virtual void destruct(t_object* x) = 0;
  // [any] A message arriving at an inlet.
  virtual void receive(t_object* x, long inlet, t_symbol* selector, long argc,
                       const t_atom* argv) = 0;
  // [main] The assist text; false when the class gives none.
  virtual bool assist(t_object* x, long kind, long index, std::string& text);
  // [main] A script line (each copy of a repeated line) has ended and its deferred work has
  // run. Nothing by default.
  virtual void lineEnded(t_object* x);

 private:
  std::string name_;
  size_t recordSize_;
};

// ---- Runs ------------------------------------------------------------------------------

// [main] Start a run: the calling thread becomes the main thread, console lines go to `out`,
// jit_rand starts from `seed` (0 is taken as 1).
HOST_API void beginRun(std::ostream& out, uint32_t seed);
// [main] End a run: frees every instance left (newest first), stops the scheduler thread,
// drops the defer queue and sends the console back to standard output.
HOST_API void endRun();

// ---- Console ---------------------------------------------------------------------------

// [any] One line on the console, in order with every outlet line.
HOST_API void printLine(std::string_view text);
// Number forms of the output: shortest round trip, ".0" added where the form would read as
// an integer, "nan" for every NaN.
HOST_API void appendDouble(std::string& out, double value);
HOST_API void appendFloat32(std::string& out, float value);
HOST_API void appendAtom(std::string& out, const t_atom& atom);
// A message as an outlet line prints it after "NAME OUTLET: " (a matrix takes several lines).
HOST_API void appendMessage(std::string& line, t_symbol* selector, long argc, const t_atom* argv);
// [main] Whether messages leaving outlets print their lines; on at the start of every run.
// Console lines always print.
HOST_API void setOutletLines(bool on);
// [any] The console lines starting "error: " printed in this process so far, for runs that
// fail on any error.
HOST_API uint64_t consoleErrorCount();

// ---- Classes ---------------------------------------------------------------------------

// [main] Make a host-made class known under its name (it wins over a plug-in of that name).
HOST_API void registerClass(ObjectClass* cls);
// [main] The class of patch name NAME: a host-made one, else the plug-in NAME from DIR
// (loaded, and its main run, once per process). Null with *reason set when there is none.
HOST_API ObjectClass* findClass(std::string_view name, const std::string& dir, std::string* reason);

// ---- Instances -------------------------------------------------------------------------

// [main] A new instance of CLS named NAME, made from the creation arguments; null when the
// class refuses (it has printed why). The name is what outlet lines print.
HOST_API Instance* createInstance(ObjectClass* cls, std::string_view name, long argc,
                                  const t_atom* argv);
// [main] Destroy an instance: destructor, cords, outlets, record.
HOST_API void destroyInstance(Instance* instance);
// [any] The live instance of that name, or null.
HOST_API Instance* findInstance(std::string_view name);
HOST_API t_object* recordOf(const Instance* instance);
HOST_API Instance* instanceOf(const void* record);  // null for anything not a live record
HOST_API const std::string& nameOf(const Instance* instance);
HOST_API const std::string& classNameOf(const Instance* instance);
HOST_API long inletCount(const Instance* instance);
HOST_API long outletCount(const Instance* instance);
// [main] For host-made classes, inside construct: the number of inlets (at least 1).
HOST_API void setInletCount(t_object* record, long count);

// [main] A cord from outlet OUTLET of FROM to inlet INLET of TO. False when either index is
// out of range. A second identical cord is not added.
HOST_API bool connect(Instance* from, long outlet, Instance* to, long inlet);
// [any] Deliver a message to an inlet, as a cord would.
HOST_API void send(Instance* to, long inlet, t_symbol* selector, long argc, const t_atom* argv);
// [main] The instance's assist text for inlet (kind 1) or outlet (kind 2) INDEX; empty when
// it gives none.
HOST_API std::string assistText(Instance* instance, long kind, long index);
// [main] The end of a script line: lineEnded of every live instance, oldest first.
HOST_API void endLine();

// ---- Matrices --------------------------------------------------------------------------

// [any] The live matrix of that name (a matrix object: getinfo, getdata), or null.
HOST_API void* namedMatrix(t_symbol* name);

// ---- Threads ---------------------------------------------------------------------------

// [main] Run JOB on the scheduler thread and wait for it to finish.
HOST_API void runOnScheduler(const std::function<void()>& job);
// [main] Run everything defer queued, in order (work queued meanwhile runs too).
HOST_API void runDeferred();

// The processors this process may run on (its CPU affinity where the system tells), 1 at least.
HOST_API long usableProcessorCount();
// [any] Runs START with the signals that stop a run (SIGINT, SIGTERM, SIGHUP, SIGPIPE) blocked,
// so that the threads it makes leave them to the thread that runs the script, as the host's
// workers do.
HOST_API void withStopSignalsHeld(const std::function<void()>& start);

// The most workers setWorkers takes.
HOST_API long maxWorkers();
// [any] systhread_parallel's workers from its next call on (a call going on keeps its own):
// COUNT from 1 to maxWorkers(), or 0 for one per processor the process may run on (at most
// maxWorkers()). Every run starts with 1, and its end joins the worker threads.
HOST_API void setWorkers(long count);

}  // namespace flockhost::host
