// flock2d: the planar flock as a list object.
#include "list_object.hpp"

namespace {

struct Flock2d {
  static constexpr int kDim = 2;
  static constexpr const char* kName = "flock2d";
  static constexpr const char* kFlyrectError = "flock2d: flyrect needs four values";
  static constexpr const char* kAttractptError = "flock2d: attractPt needs two values";
  static constexpr flockmax::NonNumber kBoxAtoms = flockmax::NonNumber::kSkips;
  static constexpr double flock::PlanarFlyRect::*kFlyrectOrder[] = {
      &flock::PlanarFlyRect::left, &flock::PlanarFlyRect::top, &flock::PlanarFlyRect::right,
      &flock::PlanarFlyRect::bottom};
  // Never seeded: the first flock after every load is the same.
  static constexpr bool kSeedsWithTime = false;
};

}  // namespace

extern "C" PLUGIN_EXPORT int main() {
  return flockmax::listObjectMain<Flock2d>();
}
