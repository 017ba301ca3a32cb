// The host's worker threads behind systhread_parallel: one pool per process, which every caller
// shares. In no API's types, so that Pd's side can hold it and every Pd external, each with
// its own copy of this code, can run on the one pool that the first of them made.
#pragma once

#include "limits.hpp"

namespace flockhost::host {

// A range of tasks [begin, end): systhread_parallel's t_parallel_fn.
using TaskRange = void (*)(void* data, long begin, long end);

// The processors this process may run on (its CPU affinity where the system tells), 1 at least.
long usableProcessors();
// Runs START(CTX) with the signals that stop a program blocked, so that the threads it makes
// leave them to the host's own threads.
void runWithStopSignalsHeld(void (*start)(void* ctx), void* ctx);
// A worker count asked for (0 to kMaxWorkers) as a pool takes it: 0 is one per usable
// processor, at most kMaxWorkers.
long workersFor(long asked);

// A pool as its callers reach it: its functions are the code of whoever made it, so a caller
// with another copy of this file runs on it unchanged. Its layout is part of Pd's shared
// record (pd_side.cpp): a change to it changes that record's magic.
struct WorkerService {
  void* pool;
  // [any] systhread_parallel's contract (maxapi.h).
  void (*run)(void* pool, long count, TaskRange fn, void* data);
  // [any] The workers a run starts with, 1 to kMaxWorkers.
  long (*workers)(void* pool);
  // [any] COUNT workers (1 to kMaxWorkers) from the next run on: a run going on keeps its own.
  void (*setWorkers)(void* pool, long count);
  // [any but a task] Waits for a run going on, then joins the threads; a later run that needs
  // them makes them again.
  void (*stop)(void* pool);
};

// A new pool of one worker, and no thread until a run needs one; it lives until the process
// ends.
WorkerService newWorkerPool();

}  // namespace flockhost::host
