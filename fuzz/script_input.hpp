// The script fuzzer's input: bytes that become a patch script, run by flockhost's script
// runner with every plug-in of the build. Shared by the fuzzer and the regression replay.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace flockfuzz {

// Host blocks above this are refused during a fuzz run, so that a count the fuzzer asks for
// fails as an allocation failure (which it also should exercise) instead of taking the
// process's memory or time. A flock of a few hundred boids still fits.
inline constexpr size_t kFuzzBlockLimit = 256 * 1024;
// The most copies a repeat line may make in a fuzz run.
inline constexpr long kFuzzMaxRepeat = 8;

// The script an input stands for. An input whose first byte is below 0x80 is script text
// (the examples are the seed corpus), with repeat counts above kFuzzMaxRepeat cut down; any
// other input is a sequence of choices from which a script is built line by line out of the
// objects' real selectors, attribute names and atom kinds.
std::string scriptFromInput(std::span<const uint8_t> input);

// Runs the input's script against the plug-ins in PLUGINDIR and checks what the host can see
// of the objects' behaviour; a finding aborts the process.
void runScriptInput(std::span<const uint8_t> input, const std::string& pluginDir);

}  // namespace flockfuzz
