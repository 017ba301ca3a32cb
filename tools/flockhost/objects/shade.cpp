// Colours and the palette grid over them, with a lookup table from 15-bit colours.
#include "shade.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

namespace flockhost::tools {

namespace {

constexpr Rgb kBackground = {0.035, 0.045, 0.09};
// Depth colours: gold near, coral halfway, blue far; saturated all the way, so that the
// middle of the box does not turn grey.
constexpr Rgb kNear = {1.0, 0.86, 0.5};
constexpr Rgb kMiddle = {0.96, 0.47, 0.42};
constexpr Rgb kFar = {0.36, 0.5, 0.96};

constexpr int kDepthSteps = 16;  // grid of the palette: depth by light
constexpr int kLightSteps = 15;  // light 0 is the background, entry 0

double mix(double a, double b, double t) {
  return a + (b - a) * t;
}

uint8_t toByte(double v) {
  return static_cast<uint8_t>(std::lround(std::clamp(v, 0.0, 1.0) * 255.0));
}

struct Palette {
  uint8_t colours[kPaletteSize][3] = {};
  std::vector<uint8_t> nearest;  // by 15-bit colour

  Palette() {
    int n = 0;
    auto add = [&](const Rgb& c) {
      colours[n][0] = toByte(c.r);
      colours[n][1] = toByte(c.g);
      colours[n][2] = toByte(c.b);
      ++n;
    };
    add(kBackground);
    for (int d = 0; d < kDepthSteps; ++d) {
      for (int l = 1; l <= kLightSteps; ++l) {
        add(ink(static_cast<double>(d) / (kDepthSteps - 1), static_cast<double>(l) / kLightSteps));
      }
    }
    // The rest, but the transparent entry, a grey ramp for whatever falls between.
    const int greys = kTransparentIndex - n;
    for (int i = 1; i <= greys; ++i) {
      const double v = static_cast<double>(i) / (greys + 1);
      add({v, v, v});
    }
    nearest.resize(1 << 15);
    for (int key = 0; key < (1 << 15); ++key) {
      const int r = ((key >> 10) & 31) * 8 + 4, g = ((key >> 5) & 31) * 8 + 4,
                b = (key & 31) * 8 + 4;
      int best = 0;
      long bestDistance = -1;
      for (int i = 0; i < kTransparentIndex; ++i) {
        const long dr = r - colours[i][0], dg = g - colours[i][1], db = b - colours[i][2];
        // Green weighs most for the eye.
        const long distance = 3 * dr * dr + 4 * dg * dg + 2 * db * db;
        if (bestDistance < 0 || distance < bestDistance) {
          bestDistance = distance;
          best = i;
        }
      }
      nearest[static_cast<size_t>(key)] = static_cast<uint8_t>(best);
    }
  }
};

const Palette& thePalette() {
  static const Palette p;
  return p;
}

}  // namespace

Rgb ink(double depth, double light) {
  const double d = std::clamp(depth, 0.0, 1.0), l = std::clamp(light, 0.0, 1.0);
  const Rgb& from = d < 0.5 ? kNear : kMiddle;
  const Rgb& to = d < 0.5 ? kMiddle : kFar;
  const double t = d < 0.5 ? d * 2.0 : d * 2.0 - 1.0;
  const Rgb full = {mix(from.r, to.r, t), mix(from.g, to.g, t), mix(from.b, to.b, t)};
  return {mix(kBackground.r, full.r, l), mix(kBackground.g, full.g, l),
          mix(kBackground.b, full.b, l)};
}

Rgb backgroundColour() {
  return kBackground;
}

const uint8_t (&palette())[kPaletteSize][3] {
  return thePalette().colours;
}

uint8_t paletteIndex(uint8_t r, uint8_t g, uint8_t b) {
  return thePalette().nearest[static_cast<size_t>(((r >> 3) << 10) | ((g >> 3) << 5) | (b >> 3))];
}

}  // namespace flockhost::tools
