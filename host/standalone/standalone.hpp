// What flockhost's host files share: instances, outlets and cords, the classes, the output
// stream, the threads and the loader. Nothing here crosses the library boundary.
#pragma once

#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "classes.hpp"
#include "flockhost/host.hpp"

namespace flockhost::host {

struct Matrix;

// ---- Output (output_format.cpp) ---------------------------------------------------------

void setConsoleStream(std::ostream* out);  // null: standard output
bool outletLinesOn();
void appendMatrix(std::string& text, const Matrix* m);  // header, then "\n" and a line a cell

// ---- Threads (threads.cpp) --------------------------------------------------------------

void makeCallerMainThread();
bool isMainThread();
void queueDeferred(const void* owner, std::function<void()> fn);
void dropDeferred(const void* owner);
void resetDeferred();
void stopScheduler();
void stopWorkers();  // joins the worker threads, and back to one worker

// ---- Instances (instances.cpp) ----------------------------------------------------------

struct Cord {
  Instance* to;
  long inlet;
};

struct Outlet {
  Instance* owner;
  std::vector<Cord> cords;
};

struct Instance {
  ObjectClass* cls = nullptr;
  std::string name;
  t_object* record = nullptr;
  std::vector<std::unique_ptr<Outlet>> outlets;  // index 0 is the leftmost
  long inlets = 1;
  bool named = false;  // in the table of live instances
};

// The instance of X, a new record, named NAME when made by createInstance (else null).
Instance* attachInstance(t_object* x, const std::string* name);
// Forgets X's instance: its name, the cords into it, its outlets.
void detachInstance(t_object* x);
Instance* newestInstance();  // the newest named instance, or null

// ---- Classes (class_registry.cpp, loader.cpp) -------------------------------------------

// The patch-object class that runs a plug-in's class under the shared rules.
ObjectClass* pluginObjectClass(MaxClass& cls);
// The patch class behind a class pointer given to newobject, or null.
ObjectClass* patchClassOf(const t_class* c);
// The class the records of CLS have: a plug-in's Max class, else CLS itself.
const t_class* recordClassOf(ObjectClass* cls);
// The record size of a host-made class, 0 for any other class.
size_t hostMadeRecordSize(const t_class* c);
// Loads the plug-in of that patch name once per process; null with *reason when it cannot.
ObjectClass* loadPluginClass(const std::string& dir, std::string_view patchName,
                             std::string* reason);

}  // namespace flockhost::host
