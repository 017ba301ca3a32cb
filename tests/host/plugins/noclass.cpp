// A plug-in whose main registers nothing.
#include "maxapi.h"

extern "C" PLUGIN_EXPORT int main() {
  return 0;
}
