// MaxAPI's side of jitlib: the matrix layer's entries, which MaxAPI does not export itself.
#include "jitlib_entries.hpp"

namespace {

constexpr FlockJitlibEntries kEntries = {
#define FLOCK_JITLIB_ADDRESS(result, name, parameters, arguments) &::name,
    FLOCK_JITLIB_ENTRIES(FLOCK_JITLIB_ADDRESS)
#undef FLOCK_JITLIB_ADDRESS
};

}  // namespace

extern "C" const FlockJitlibEntries* flockhost_jitlib_entries(void) {
  return &kEntries;
}
