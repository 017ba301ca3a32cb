// Host memory, as every block of every host is had: one allocator with one size limit.
#pragma once

#include <cstddef>

namespace flockhost::host {

// Host blocks: null for a request above the host's limit or when memory is short.
void* allocBytes(size_t size, bool zeroed);
void releaseBytes(void* p);
size_t setMaxBlock(size_t bytes);  // 0: the host's own limit; gives the one before

}  // namespace flockhost::host
