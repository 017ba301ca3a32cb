// What record and plot share: the creation arguments FILE [WIDTH HEIGHT], the image, the
// camera and its messages (camera, bounds, box), each boid's trail and colour and their
// messages (trail, colour), the clip file, and the frame counter on standard error.
#pragma once

#include <cairo.h>

#include <array>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "clip.hpp"
#include "flockhost/host.hpp"
#include "shade.hpp"
#include "view.hpp"

namespace flockhost::tools {

constexpr int kDefaultWidth = 480, kDefaultHeight = 360;
constexpr int kMinSide = 16, kMaxSide = 4096;
constexpr int kMaxTrail = 100;  // frames

using Point = std::array<double, 3>;

// A boid of the frame being drawn: plot's by its index, record's quads by their row.
struct TrackedPoint {
  long id;
  Point pos;
};

// What a boid's colour tells: its depth across the box, or its speed against the fastest of
// the frame.
enum class Colouring { depth, speed };

struct Drawing {
  std::string className;  // begins every console line
  Clip clip;
  Camera camera;
  Box box;
  bool showBox = true;
  int trail = 0;  // frames of trail behind each boid
  Colouring colouring = Colouring::depth;
  std::unordered_map<long, std::vector<Point>> paths;  // latest positions by id, oldest first
  double fastest = 0.0;                                // the frame's longest step
  int width = 0, height = 0;
  cairo_surface_t* surface = nullptr;
  cairo_t* cr = nullptr;
  bool terminal = false;  // standard error is a terminal: the counter updates in place
  bool closed = false;    // the file is written (or was never opened)
  bool failed = false;    // writing a frame failed: no more frames go in

  Drawing() = default;
  Drawing(const Drawing&) = delete;
  Drawing& operator=(const Drawing&) = delete;
  ~Drawing();
};

// FILE [WIDTH HEIGHT]: opens the clip and makes the image, TRAIL frames of trail to begin
// with. False after printing why.
bool drawingOpen(Drawing& d, const std::string& className, int trail, long argc,
                 const t_atom* argv);
// camera, bounds, box, trail and colour; false when SELECTOR is none of them.
bool drawingMessage(Drawing& d, t_symbol* selector, long argc, const t_atom* argv);
// The frame's boids: each path gets the boid's position (a step longer than a quarter of the
// box's diagonal, a reset, starts it anew), the paths of boids not in the frame go.
void drawingTrack(Drawing& d, std::span<const TrackedPoint> boids);
// The colour key of boid ID for ink(): its DEPTH; with colour speed its latest step against
// the frame's fastest, the fastest near's gold and the still far's blue (midway unknown).
double drawingHue(const Drawing& d, long id, double depth);
// Boid ID's trail through its last `trail` positions, fading toward the oldest, WIDTH pixels.
void drawingTrail(Drawing& d, const Projection& p, long id, double hue, double width);
// Starts a frame: the background, the box, and the frame's projection.
Projection drawingBegin(Drawing& d, bool planar);
// Ends the frame: it goes into the clip.
void drawingEnd(Drawing& d);
// Writes FILE and says so on the console (or why not); later calls do nothing.
void drawingClose(Drawing& d);

void setColour(cairo_t* cr, const Rgb& c);
// A number atom's value; false for any other atom.
bool numberOf(const t_atom& a, double& value);

}  // namespace flockhost::tools
