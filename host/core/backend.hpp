// What a host provides under the shared rules: each host (flockhost's standalone one, Pd's)
// defines every function here once. The core calls them and nothing else of the host's.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>

#include "jitapi.h"
#include "maxapi.h"

namespace flockhost::host {
struct Matrix;
}

namespace flockhost::backend {

// ---- Console: one line of TEXT, without any prefix; RECORD is the object it concerns or null.
void consoleError(std::string_view text, const void* record);
void consolePost(std::string_view text);

// ---- Threads
bool onMainThread();
// Queues FN for the main thread (called only off it). OWNER is the record the work is for.
void queueForMainThread(const void* owner, std::function<void()> fn);

// ---- Memory: raw blocks (the core applies the size limit and the bookkeeping).
void* rawAlloc(size_t size, bool zeroed);
void* rawResize(void* p, size_t size);  // null: the old block is untouched
void rawFree(void* p);

// ---- Randomness: the state of the host generator, one per process.
std::atomic<uint32_t>& randomState();

// ---- Matrices: a matrix object's output leaving OUTLET (a handle from outlet_new).
void sendMatrix(void* outlet, const host::Matrix* m);
// The dimension count of the matrices an instance's adornment starts with.
int32_t initialMatrixDims();

// ---- Objects
// The wrapper's matrix inlets (at least 1) of a record under construction.
void setInlets(t_object* record, long count);
// Releases a record from newobject without running its destructor.
void discardRecord(t_object* record);

}  // namespace flockhost::backend
