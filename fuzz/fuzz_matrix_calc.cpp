// libFuzzer entry: matrix_calc of the matrix objects and the render object on matrices of any
// shape.
#include <cstddef>
#include <cstdint>

#include "matrix_calc_input.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  flockfuzz::runMatrixCalcInput({data, size}, FLOCK_PLUGIN_DIR);
  return 0;
}
