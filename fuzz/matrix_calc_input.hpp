// The matrix_calc fuzzer's input: bytes that choose a matrix object or the render object,
// its attributes, and matrices of any type, shape, dimension count, plane count and stride
// for its input and output lists; matrix_calc then runs on them directly, as the host's
// wrapper would call it. Shared by the fuzzer and the regression replay.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace flockfuzz {

// Runs one input against the Jitter classes of jit.flock3d, jit.flock2d and
// kelp.jit.flockrender from PLUGINDIR; a finding aborts the process.
void runMatrixCalcInput(std::span<const uint8_t> input, const std::string& pluginDir);

}  // namespace flockfuzz
