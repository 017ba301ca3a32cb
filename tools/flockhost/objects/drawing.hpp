// What record and plot share: the creation arguments FILE [WIDTH HEIGHT], the image, the
// camera and its messages (camera, bounds, box), each boid's trail and colour and their
// messages (trail, colour), the clip file, and the frame counter on standard error.
//
// A frame is a list of marks (paint.hpp). The object makes it on the script's thread, with
// the help of a crew of flockhost's threads; it is painted and written on a thread of its own
// while the script goes on to the next, one frame behind at most. A frame that could not be
// written is reported when the next one ends, or when the drawing closes.
#pragma once

#include <cairo.h>

#include <array>
#include <chrono>
#include <memory>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "clip.hpp"
#include "crew.hpp"
#include "flockhost/host.hpp"
#include "paint.hpp"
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
  // flockhost's own threads: the crew helps the script's thread make a frame's marks and
  // sort them into bands; the stage paints and writes each frame while the next is made,
  // with the painting crew (Cairo draws little faster on more lanes than a few).
  std::unique_ptr<Crew> crew, paintCrew;
  BandScratch bandScratch;
  Painter painter;  // and the image
  Frame frames[2];  // the one being made, and the one the stage paints
  int making = 0;
  bool terminal = false;  // standard error is a terminal: the counter updates in place
  long total = 0;         // frames the script is expected to send, 0 when not known
  std::chrono::steady_clock::time_point started, shown;  // opened; the counter last shown
  long shownFrame = 0;      // the frame the counter last showed
  size_t shownLength = 0;  // of the counter on the terminal, to blank a longer one's rest
  bool closed = false;    // the file is written (or was never opened)
  bool failed = false;    // writing a frame failed: no more frames go in
  // Last, so that its frame is done before the rest goes.
  std::unique_ptr<Stage> stage;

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
// Boid ID's trail through its last `trail` positions, fading toward the oldest: segment marks
// of REACH appended to OUT, oldest first. Safe from several lanes at once.
void drawingTrailMarks(const Drawing& d, const Projection& p, long id, double hue, double reach,
                       std::vector<Mark>& out);
// Starts a frame: the box's marks go into drawingFrame(d), which the object adds its marks to
// after them; gives the frame's projection.
Projection drawingBegin(Drawing& d, bool planar);
inline Frame& drawingFrame(Drawing& d) {
  return d.frames[d.making];
}
// Ends the frame: it is painted over the background and goes into the clip, on the stage.
void drawingEnd(Drawing& d);
// Writes FILE and says so on the console (or why not); later calls do nothing.
void drawingClose(Drawing& d);

// A number atom's value; false for any other atom.
bool numberOf(const t_atom& a, double& value);

}  // namespace flockhost::tools
