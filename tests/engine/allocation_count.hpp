// Every allocation of the test program through operator new, on any thread, counted.
#pragma once

namespace flocktest {

long allocationsSoFar();

}  // namespace flocktest
