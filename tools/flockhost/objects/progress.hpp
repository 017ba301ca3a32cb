// The drawings' frame counter on standard error, and the total it counts toward. Without
// Cairo's types, so that flockhost's main can set the total before the script runs.
#pragma once

#include <string>
#include <string_view>

namespace flockhost::tools {

// The total that drawings opened from now on count their frames against (0: none), as
// flockhost::scriptFrames gives it.
void expectFrames(long total);
// The frame counter: "WHAT: frame N of TOTAL, M:SS elapsed, M:SS left", or "WHAT: frame N,
// M:SS elapsed" when the total is not known or already passed.
std::string progressText(const std::string& what, long frame, long total, double elapsed);

}  // namespace flockhost::tools
