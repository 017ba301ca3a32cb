// A plug-in without an entry point.
#include "maxapi.h"

extern "C" PLUGIN_EXPORT int not_main() {
  return 0;
}
