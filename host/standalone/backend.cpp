// flockhost's side of the shared core (backend.hpp): every function the core calls of its host.
#include "backend.hpp"

#include <cstdlib>
#include <string>

#include "atoms.hpp"
#include "matrix.hpp"
#include "standalone.hpp"

namespace flockhost::backend {

// The console's lines are flockhost's output lines, marked by their kind.
void consoleError(std::string_view text, const void* /*record*/) {
  std::string line = "error: ";
  line += text;
  host::printLine(line);
}

void consolePost(std::string_view text) {
  std::string line = "post: ";
  line += text;
  host::printLine(line);
}

bool onMainThread() {
  return host::isMainThread();
}

void queueForMainThread(const void* owner, std::function<void()> fn) {
  host::queueDeferred(owner, std::move(fn));
}

void dropQueued(const void* owner) {
  host::dropDeferred(owner);
}

// MaxAPI's own, for every plug-in and host program of the process.
const host::WorkerService& workerPool() {
  static const host::WorkerService pool = host::newWorkerPool();
  return pool;
}

void* rawAlloc(size_t size, bool zeroed) {
  return zeroed ? std::calloc(1, size) : std::malloc(size);
}

void* rawResize(void* p, size_t size) {
  return std::realloc(p, size);
}

void rawFree(void* p) {
  std::free(p);
}

std::atomic<uint32_t>& randomState() {
  static std::atomic<uint32_t> state{1};
  return state;
}

size_t ownClassRecordSize(const t_class* c) {
  return host::hostMadeRecordSize(c);
}

// The frame's context is the name of the instance being made.
void* newInstance(t_object* x, const void* context) {
  return host::attachInstance(x, static_cast<const std::string*>(context));
}

void releaseInstance(t_object* x) {
  host::detachInstance(x);
}

void setInlets(t_object* record, long count) {
  host::setInletCount(record, count);
}

// A matrix leaves by its name, as a jit_matrix message; the output format spells it out.
void sendMatrix(void* outlet, const host::Matrix* m) {
  t_atom name = host::atomSym(host::matrixName(m));
  outlet_anything(outlet, _jit_sym_jit_matrix, 1, &name);
}

int32_t initialMatrixDims() {
  return 2;
}

}  // namespace flockhost::backend
