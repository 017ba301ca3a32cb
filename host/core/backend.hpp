// What a host provides under the shared rules: each host (flockhost's standalone one, Pd's)
// defines every function here once, in one block of one file. The core calls them and nothing
// else of the host's. Threads as in maxapi.h: [main] the host's main thread only, [any] main or
// scheduler thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>

#include "jitapi.h"
#include "maxapi.h"
#include "workers.hpp"

namespace flockhost::host {
struct Matrix;
}

namespace flockhost::backend {

// ---- Console
// [any] TEXT, one line without any prefix, as an error; RECORD is the live record it concerns,
// or null. TEXT need not outlive the call.
void consoleError(std::string_view text, const void* record);
// [any] TEXT as a post, as consoleError does.
void consolePost(std::string_view text);

// ---- Threads
// [any] Whether the caller is on the host's main thread.
bool onMainThread();
// [any but main] Queues FN to run on the main thread, in order; OWNER is the record the work
// is for (the host drops it when OWNER is freed first). The host owns FN from the call on.
void queueForMainThread(const void* owner, std::function<void()> fn);
// [main] Drops what was queued for OWNER and has not run: OWNER is being freed.
void dropQueued(const void* owner);
// [any] The pool systhread_parallel runs on: one for the whole process, made at the first
// call, alive until the process ends; its worker count is the host's to set.
const host::WorkerService& workerPool();

// ---- Memory: raw blocks; the core applies the size limit and the bookkeeping.
// [any] A block of SIZE bytes (never 0), zeroed when ZEROED, or null.
void* rawAlloc(size_t size, bool zeroed);
// [any] P's block at SIZE bytes (it may move), or null with the old block untouched.
void* rawResize(void* p, size_t size);
// [any] Releases a block of rawAlloc or rawResize (never null).
void rawFree(void* p);

// ---- Randomness
// [any] The host generator's state: one per process, alive until it ends.
std::atomic<uint32_t>& randomState();

// ---- Records: what the host keeps beside each record of newobject.
// [main] The record size of C when it is a class the host made itself; 0 when it is none.
size_t ownClassRecordSize(const t_class* c);
// [main] The host's part of X, a new record: what newobject stores in X->o_host. CONTEXT is
// what the constructor frame X belongs to was opened with (records.hpp), null outside one.
void* newInstance(t_object* x, const void* context);
// [main] Releases what newInstance made for X, with X's outlets and cords; X's memory is the
// core's to release, after this call.
void releaseInstance(t_object* x);

// ---- Matrix objects
// [main] The max_jit extension's matrix inlets (at least 1) of a record under construction.
void setInlets(t_object* record, long count);
// [any] M, a matrix object's output, leaving OUTLET (a handle from outlet_new), delivered
// before the call returns; M stays the core's.
void sendMatrix(void* outlet, const host::Matrix* m);
// [main] The dimension count of the matrices an instance's adornment starts with.
int32_t initialMatrixDims();

}  // namespace flockhost::backend
