// What record and plot share: the creation arguments FILE [WIDTH HEIGHT], the image, the
// camera and its messages (camera, bounds, box), each boid's trail and colour and their
// messages (trail, colour), the clip file, and the frame counter on standard error.
#pragma once

#include <cairo.h>

#include <array>
#include <chrono>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "clip.hpp"
#include "flockhost/host.hpp"
#include "progress.hpp"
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
  struct Path {
    std::vector<Point> points;  // the latest positions, oldest first
    long frame = 0;             // the frame of drawingTrack that saw it last
  };
  std::unordered_map<long, Path> paths;  // by id
  long trackedFrames = 0;
  double fastest = 0.0;  // the frame's longest step
  int width = 0, height = 0;
  cairo_surface_t* surface = nullptr;
  cairo_t* cr = nullptr;
  bool terminal = false;  // standard error is a terminal: the counter updates in place
  long total = 0;         // frames the script is expected to send, 0 when not known
  std::chrono::steady_clock::time_point started, shown;  // opened; the counter last shown
  long shownFrame = 0;      // the frame the counter last showed
  size_t shownLength = 0;  // of the counter on the terminal, to blank a longer one's rest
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
// The segments drawingTrail would draw, in its order, appended to OUT instead.
struct TrailSegment {
  ScreenPoint from, to;
  Rgb colour;
};
void drawingTrailSegments(const Drawing& d, const Projection& p, long id, double hue,
                          std::vector<TrailSegment>& out);
// Starts a frame: the background, the box, and the frame's projection.
Projection drawingBegin(Drawing& d, bool planar);
// Ends the frame: it goes into the clip.
void drawingEnd(Drawing& d);
// Writes FILE and says so on the console (or why not); later calls do nothing.
void drawingClose(Drawing& d);

// A shape of a frame: a filled dot, or a trail segment stroked with round caps. Both are the
// points within REACH pixels of the segment from A to B (a dot's A and B are its centre).
struct Mark {
  double ax, ay, bx, by, reach;
  Rgb colour;
  bool dot;
};

// Which marks of a frame no pixel of the picture shows. An opaque shape that covers a pixel
// whole sets it to its colour, whatever was drawn there before; so, walking a frame from its
// last mark back, a mark all of whose pixels later marks cover whole can be left out and the
// picture is the same to the bit. Of tens of thousands of dots most are.
class Occlusion {
 public:
  // A new frame WIDTH x HEIGHT, nothing covered.
  void begin(int width, int height);
  // Whether every pixel M could touch is covered whole by the marks given to cover().
  bool hidden(const Mark& m) const;
  // Records the pixels M covers whole.
  void cover(const Mark& m);

 private:
  int width_ = 0, height_ = 0;
  std::vector<uint8_t> covered_;    // by pixel
  std::vector<uint8_t> inside_[2];  // by pixel corner, two rows of corners: inside the mark
};

// Draws MARKS in order, but those OCCLUSION (when given) finds hidden; SHOWN is scratch.
void drawMarks(cairo_t* cr, const std::vector<Mark>& marks, Occlusion* occlusion,
               std::vector<uint8_t>& shown);

void setColour(cairo_t* cr, const Rgb& c);
// A number atom's value; false for any other atom.
bool numberOf(const t_atom& a, double& value);

}  // namespace flockhost::tools
