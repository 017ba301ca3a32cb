// flock3d: the spatial flock as a list object.
#include "list_object.hpp"

namespace {

struct Flock3d {
  static constexpr int kDim = 3;
  static constexpr const char* kName = "flock3d";
  static constexpr const char* kFlyrectError = "flock3d: flyrect needs six values";
  static constexpr const char* kAttractptError = "flock3d: attractPt needs three values";
  // Reading ends at the first non-number: of "1 2 x 4 5 6" only left and top change, and the other
  // four fields keep their values.
  static constexpr flockmax::NonNumber kBoxAtoms = flockmax::NonNumber::kStops;
  // Needs exactly 2 × kDim = 6 entries: onFlyrect indexes it by atom position, and the dump fills
  // a six-atom array from it.
  static constexpr double flock::FlyRect::*kFlyrectOrder[] = {
      &flock::FlyRect::left,   &flock::FlyRect::top,   &flock::FlyRect::right,
      &flock::FlyRect::bottom, &flock::FlyRect::front, &flock::FlyRect::back};
  // Every load starts a different sequence.
  static constexpr bool kSeedsWithTime = true;
};

}  // namespace

extern "C" PLUGIN_EXPORT int main() {
  return flockmax::listObjectMain<Flock3d>();
}
