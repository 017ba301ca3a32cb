// The colours of the drawings and the fixed palette their GIF frames are quantised to.
//
// Every colour drawn is ink(depth, light): the background mixed toward a depth colour (warm
// near, blue far) by LIGHT. Antialiased edges and faint lines stay inside that family, so a
// palette laid over it as a grid holds every frame closely.
#pragma once

#include <cstdint>

namespace flockhost::tools {

struct Rgb {
  double r, g, b;  // 0 to 1
};

// DEPTH 0 (near) to 1 (far), LIGHT 0 (the background) to 1 (full colour); both clamped.
Rgb ink(double depth, double light);
Rgb backgroundColour();

constexpr int kPaletteSize = 256;
constexpr uint8_t kTransparentIndex = 255;  // never a drawn colour: "unchanged" in a GIF frame

// The palette as 8-bit red, green, blue triples; entry 0 is the background.
const uint8_t (&palette())[kPaletteSize][3];
// The palette entry nearest to an 8-bit colour.
uint8_t paletteIndex(uint8_t r, uint8_t g, uint8_t b);

}  // namespace flockhost::tools
