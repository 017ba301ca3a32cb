// A run of flockhost's host: its start (the main thread, the console, the seed) and its end.
#include "generator.hpp"
#include "standalone.hpp"

namespace flockhost::host {

void beginRun(std::ostream& out, uint32_t seed) {
  makeCallerMainThread();
  setConsoleStream(&out);
  seedRandom(seed);
  resetDeferred();
}

void endRun() {
  while (Instance* newest = newestInstance()) destroyInstance(newest);
  resetDeferred();
  stopScheduler();
  stopWorkers();
  setConsoleStream(nullptr);
  setOutletLines(true);
}

}  // namespace flockhost::host
