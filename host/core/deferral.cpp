// The thread entries: defer and the main-thread test.
#include "deferral.hpp"

#include "atoms.hpp"
#include "support.hpp"

using namespace flockhost;

extern "C" {

void defer(void* x, method fn, t_symbol* s, short argc, t_atom* argv) {
  if (!fn) return;
  const auto task = host::asFunction<t_deferfn>(fn);
  host::deferCall(x, [x, task, s, copy = host::AtomCopy(argc, argv)]() mutable {
    task(x, s, static_cast<short>(copy.count()), copy.data());
  });
}

int systhread_ismainthread(void) {
  return backend::onMainThread() ? 1 : 0;
}

}  // extern "C"
