// libFuzzer entry: patch scripts through flockhost's script runner with every plug-in loaded.
#include <cstddef>
#include <cstdint>

#include "script_input.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  flockfuzz::runScriptInput({data, size}, FLOCK_PLUGIN_DIR);
  return 0;
}
