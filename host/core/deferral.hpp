// Deferral to the main thread.
#pragma once

#include <functional>

namespace flockhost::host {

// Runs FN on the main thread: at once when there, otherwise queued. OWNER is the record the
// work belongs to, so that freeing it drops what it still has queued.
void deferCall(const void* owner, std::function<void()> fn);

}  // namespace flockhost::host
