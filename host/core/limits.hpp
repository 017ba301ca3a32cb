// The host's fixed limits, in no API's types, so that both halves of the Pd host can see them.
#pragma once

namespace flockhost::host {

// The most planes a matrix has: more are taken as this many.
inline constexpr int kMaxPlanes = 32;

// The most workers a host takes, past the cores of any machine the objects run on.
inline constexpr long kMaxWorkers = 256;

}  // namespace flockhost::host
