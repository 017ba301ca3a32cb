// What flockhost's host files share: instances, outlets and cords, the console stream, the
// threads and the loader. Nothing here crosses the library boundary.
#pragma once

#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "classes.hpp"
#include "flockhost/host.hpp"

namespace flockhost::host {

struct Matrix;

// ---- Console -----------------------------------------------------------------------------

void setConsoleStream(std::ostream* out);  // null: standard output
bool outletLinesOn();
void appendMatrix(std::string& text, const Matrix* m);  // header, then "\n" and a line a cell

// ---- Threads -----------------------------------------------------------------------------

void makeCallerMainThread();
void dropDeferred(const void* owner);
void resetDeferred();
void stopScheduler();

// ---- Instances ---------------------------------------------------------------------------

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

// Send a message out of an outlet: print its line, then deliver it along every cord.
void emit(Outlet* outlet, t_symbol* selector, long argc, const t_atom* argv);
long outletIndex(const Outlet* outlet);

// The patch-object class that runs a plug-in's class under the shared rules.
ObjectClass* pluginObjectClass(MaxClass& cls);
// Loads the plug-in of that patch name once per process; null with *reason when it cannot.
ObjectClass* loadPluginClass(const std::string& dir, std::string_view patchName,
                             std::string* reason);

}  // namespace flockhost::host
