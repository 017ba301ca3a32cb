// What record and plot share: the creation arguments FILE [WIDTH HEIGHT], the image, the
// camera and its messages (camera, bounds, box), the clip file, and the frame counter on
// standard error.
#pragma once

#include <cairo.h>

#include <string>

#include "clip.hpp"
#include "flockhost/host.hpp"
#include "shade.hpp"
#include "view.hpp"

namespace flockhost::tools {

constexpr int kDefaultWidth = 480, kDefaultHeight = 360;
constexpr int kMinSide = 16, kMaxSide = 4096;

struct Drawing {
  std::string className;  // begins every console line
  Clip clip;
  Camera camera;
  Box box;
  bool showBox = true;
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

// FILE [WIDTH HEIGHT]: opens the clip and makes the image. False after printing why.
bool drawingOpen(Drawing& d, const std::string& className, long argc, const t_atom* argv);
// camera, bounds and box; false when SELECTOR is none of them.
bool drawingMessage(Drawing& d, t_symbol* selector, long argc, const t_atom* argv);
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
