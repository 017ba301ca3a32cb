// The built-in classes, one maker each; builtins.cpp registers them.
#pragma once

#include "flockhost/host.hpp"

namespace flockhost::tools {

host::ObjectClass* newPrintClass();
#if FLOCK_HAVE_DRAWING
host::ObjectClass* newRecordClass();
host::ObjectClass* newPlotClass();
#endif

}  // namespace flockhost::tools
