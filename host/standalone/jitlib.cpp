// The jitlib library (libjitlib.so, jitlib.dll): the entries of jitapi.h and nothing else,
// each one a call into MaxAPI, where the matrix layer shares the host's state with the Max
// entries.
#include "jitlib_entries.hpp"
#include "jit_symbols.hpp"

namespace {

// MaxAPI is loaded and initialised before jitlib, and its table is a constant.
const FlockJitlibEntries& entries = *flockhost_jitlib_entries();

}  // namespace

extern "C" {

#define FLOCK_JITLIB_FORWARD(result, name, parameters, arguments) \
  result name parameters {                                        \
    return entries.name arguments;                                \
  }
FLOCK_JITLIB_ENTRIES(FLOCK_JITLIB_FORWARD)
#undef FLOCK_JITLIB_FORWARD

FLOCK_JIT_SYMBOLS(FLOCK_DEFINE_JIT_SYMBOL)

}  // extern "C"
