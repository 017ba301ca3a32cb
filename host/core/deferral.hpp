// Deferral to the main thread.
#pragma once

#include <utility>

#include "backend.hpp"

namespace flockhost::host {

// Runs FN on the main thread: at once when there, otherwise queued. OWNER is the record the
// work belongs to, so that freeing it drops what it still has queued.
template <class Fn>
void deferCall(const void* owner, Fn&& fn) {
  if (backend::onMainThread()) {
    fn();
  } else {
    backend::queueForMainThread(owner, std::forward<Fn>(fn));
  }
}

}  // namespace flockhost::host
