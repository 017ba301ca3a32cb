// Deferral to the main thread: at once when the caller is there, else queued by the host.
#include "deferral.hpp"

#include <vector>

#include "backend.hpp"
#include "support.hpp"

namespace flockhost::host {

void deferCall(const void* owner, std::function<void()> fn) {
  if (backend::onMainThread()) {
    fn();
  } else {
    backend::queueForMainThread(owner, std::move(fn));
  }
}

}  // namespace flockhost::host

using namespace flockhost;

extern "C" {

void defer(void* x, method fn, t_symbol* s, short argc, t_atom* argv) {
  if (!fn) return;
  const auto task = host::asFunction<t_deferfn>(fn);
  if (backend::onMainThread()) {
    task(x, s, argc, argv);
    return;
  }
  std::vector<t_atom> copy;
  if (argc > 0 && argv) copy.assign(argv, argv + argc);
  backend::queueForMainThread(x, [x, task, s, copy = std::move(copy)]() mutable {
    task(x, s, static_cast<short>(copy.size()), copy.empty() ? nullptr : copy.data());
  });
}

int systhread_ismainthread(void) {
  return backend::onMainThread() ? 1 : 0;
}

}  // extern "C"
