// jit.flock2d: a planar flock as a matrix object, one float32 cell per boid.
#include "jit_flock.hpp"

PLUGIN_EXPORT int main() {
  return jitflock::pluginMain<2>();
}
