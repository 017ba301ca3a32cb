// MaxAPI's doors for the test-only library (host/testing): what the tests' fixtures need of the
// host's state that no plug-in or host program calls, in one table that MaxAPI exports.
#pragma once

#include <cstddef>
#include <string>

#include "jitapi.h"

struct FlockTestingEntries {
  void* (*newMatrix)(const MatrixInfo& info, bool padded);  // null when refused
  void (*setWithoutData)(void* matrix, bool withoutData);   // anything else is left alone
  size_t (*setBlockLimit)(size_t bytes);                    // 0: the host's own; gives the old
  void* (*newList)(void* const* items, size_t count);       // does not own the items
  long (*lockState)(void* matrix);                          // 0 for anything else
  void (*appendMatrix)(std::string& text, void* matrix);    // nothing for anything else
};

extern "C" HOST_API const FlockTestingEntries* flockhost_testing_entries(void);
