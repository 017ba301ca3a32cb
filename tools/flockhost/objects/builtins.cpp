// Registration of flockhost's own classes.
#include "builtins.hpp"

#include "classes.hpp"

namespace flockhost::tools {

void registerBuiltins() {
  // The classes live as long as the process, as loaded plug-ins do.
  static const bool registered = [] {
    host::registerClass(newPrintClass());
#if FLOCK_HAVE_DRAWING
    host::registerClass(newRecordClass());
    host::registerClass(newPlotClass());
#endif
    return true;
  }();
  (void)registered;
}

bool haveDrawing() {
  return FLOCK_HAVE_DRAWING != 0;
}

}  // namespace flockhost::tools
