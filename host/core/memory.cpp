// Host memory. Every block comes from one allocator with a size limit, so that a request no
// machine could meet fails the same way everywhere (null) instead of aborting the process, and
// one that a machine could only meet by exhausting its memory (a patch asking for a hundred
// million boids) fails the same way too.
// jit_getbytes blocks are remembered with their size: releasing one with another size, or
// releasing a block the host never gave, is reported instead of corrupting the heap.
#include "memory.hpp"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <unordered_map>

#include "backend.hpp"
#include "console.hpp"

namespace flockhost::host {

namespace {

constexpr size_t kMaxBlock = size_t{1} << 32;  // 4 GiB
std::atomic<size_t> gMaxBlock{kMaxBlock};

struct JitBlocks {
  std::mutex mutex;
  std::unordered_map<void*, size_t> sizes;
};

JitBlocks& jitBlocks() {
  static auto* b = new JitBlocks;
  return *b;
}

}  // namespace

size_t setMaxBlock(size_t bytes) {
  return gMaxBlock.exchange(bytes == 0 ? kMaxBlock : bytes);
}

void* allocBytes(size_t size, bool zeroed) {
  if (size > gMaxBlock.load()) return nullptr;
  return backend::rawAlloc(size == 0 ? 1 : size, zeroed);
}

void releaseBytes(void* p) {
  if (p) backend::rawFree(p);
}

}  // namespace flockhost::host

using namespace flockhost::host;
namespace backend = flockhost::backend;

extern "C" {

char* sysmem_newptr(size_t size) {
  return static_cast<char*>(allocBytes(size, false));
}

char* sysmem_resizeptr(void* p, size_t size) {
  if (!p) return sysmem_newptr(size);
  if (size > gMaxBlock.load()) return nullptr;
  return static_cast<char*>(backend::rawResize(p, size == 0 ? 1 : size));
}

void sysmem_freeptr(void* p) {
  releaseBytes(p);
}

void* jit_getbytes(size_t size) {
  void* p = allocBytes(size, false);
  if (!p) return nullptr;
  JitBlocks& b = jitBlocks();
  std::lock_guard lock(b.mutex);
  b.sizes[p] = size;
  return p;
}

void jit_freebytes(void* p, size_t size) {
  if (!p) return;
  size_t given = 0;
  {
    JitBlocks& b = jitBlocks();
    std::lock_guard lock(b.mutex);
    auto it = b.sizes.find(p);
    if (it == b.sizes.end()) {
      printError("jit_freebytes: not a block of jit_getbytes");
      return;
    }
    given = it->second;
    b.sizes.erase(it);
  }
  if (given != size) {
    printError("jit_freebytes: block of " + std::to_string(given) + " bytes released as " +
               std::to_string(size) + " bytes");
  }
  releaseBytes(p);
}

}  // extern "C"
