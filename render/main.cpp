// kelp.jit.flockrender: the plug-in's entry point, the Jitter class and its Max-side wrapper.
#include "flock_render.hpp"
#include "max_wrapper.hpp"

namespace {
// No outputmatrix handler of its own: the host's standard matrix handling runs matrix_calc
// when a matrix arrives and sends both outputs.
constexpr flockplugin::WrapperSpec kWrapper{"kelp_jit_flockrender", "kelp.jit.flockrender", 0};
}  // namespace

PLUGIN_EXPORT int main() {
  flockRenderClassInit();
  return flockplugin::Wrapper<kWrapper>::setupMaxClass();
}
