// plot FILE [WIDTH HEIGHT]: draws the boid lists of flock3d and flock2d (index, x, y[, z],
// ...) as dots with short trails. The lists of one bang are one frame: a frame ends when an
// index comes again, at the end of the script line, and when the object is freed.
#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "builtin_class.hpp"
#include "classes.hpp"
#include "drawing.hpp"

namespace flockhost::tools {

namespace {

constexpr int kDefaultTrail = 8;  // frames of trail behind each dot
// A frame's boids become marks in chunks, a task each: a few a lane, so that the lanes finish
// together, but not so small that a task costs more than its boids.
constexpr size_t kChunksPerLane = 4, kMinChunk = 512;

struct Boid {
  TrackedPoint point;
  ScreenPoint at;
};

struct Plot {
  Drawing drawing;
  int dims = 0;  // 0: by the list's length; 2 or 3
  std::vector<Boid> frame;
  std::vector<TrackedPoint> points;  // the frame's, for the trails
  std::unordered_set<long> inFrame;

  static std::unique_ptr<Plot> create(t_object*, long argc, const t_atom* argv) {
    auto p = std::make_unique<Plot>();
    if (!drawingOpen(p->drawing, "plot", kDefaultTrail, argc, argv)) return nullptr;
    return p;
  }

  ~Plot() { endFrame(); }

  static std::string assistText(long kind, long index) {
    return kind == 1 && index == 0 ? "boid lists: index x y [z ...], each bang's lists one "
                                     "frame; camera, bounds, box, trail, colour, dim"
                                   : "";
  }

  void lineEnded() { endFrame(); }

  void receive(long, t_symbol* selector, long argc, const t_atom* argv) {
    static t_symbol* const sList = gensym("list");
    static t_symbol* const sDim = gensym("dim");
    double v = 0.0;
    if (selector == sList) {
      boid(argc, argv);
    } else if (selector == sDim) {
      if (oneNumber(argc, argv, v) && (v == 0.0 || v == 2.0 || v == 3.0)) {
        dims = static_cast<int>(v);
      } else {
        consoleError("plot: expected \"dim 0\", \"dim 2\" or \"dim 3\"");
      }
    } else if (!drawingMessage(drawing, selector, argc, argv)) {
      notUnderstood("plot", selector);
    }
  }

  static bool oneNumber(long argc, const t_atom* argv, double& v) {
    return argc == 1 && numberOf(argv[0], v);
  }

  void boid(long argc, const t_atom* argv) {
    // Spatial lists have 4, 7 or 10 atoms (index x y z ...), planar ones 3 or 5.
    const int d = dims != 0 ? dims : (argc == 4 || argc >= 6 ? 3 : 2);
    double v[4] = {0.0, 0.0, 0.0, 0.0};
    bool ok = argc >= 1 + d;
    for (int i = 0; ok && i <= d; ++i) ok = numberOf(argv[i], v[i]);
    if (!ok || !std::isfinite(v[0])) {
      consoleError(d == 2 ? "plot: a boid list is index x y ..."
                          : "plot: a boid list is index x y z ...");
      return;
    }
    const long index = static_cast<long>(std::trunc(v[0]));
    if (inFrame.count(index)) endFrame();
    inFrame.insert(index);
    frame.push_back({{index, {v[1], v[2], v[3]}}, {}});
  }

  void endFrame() {
    if (frame.empty()) return;
    points.clear();
    for (const Boid& b : frame) points.push_back(b.point);
    drawingTrack(drawing, points);
    bool planar = true;
    for (const Boid& b : frame) planar = planar && b.point.pos[2] == 0.0;
    const Projection p = drawingBegin(drawing, planar);
    for (Boid& b : frame) b.at = project(p, b.point.pos[0], b.point.pos[1], b.point.pos[2]);
    std::sort(frame.begin(), frame.end(), [](const Boid& a, const Boid& b) {
      return a.at.depth != b.at.depth ? a.at.depth > b.at.depth : a.point.id < b.point.id;
    });
    const double centreUnit = project(p, (drawing.box.lo[0] + drawing.box.hi[0]) / 2.0,
                                      (drawing.box.lo[1] + drawing.box.hi[1]) / 2.0,
                                      (drawing.box.lo[2] + drawing.box.hi[2]) / 2.0)
                                  .unit;
    const double radius = std::max(1.5, std::min(drawing.width, drawing.height) / 150.0);
    Crew& crew = *drawing.crew;
    const size_t chunks = std::clamp(frame.size() / kMinChunk, size_t{1},
                                     kChunksPerLane * static_cast<size_t>(crew.lanes()));
    Frame& f = drawingFrame(drawing);
    const size_t first = frameAddParts(f, chunks);
    crew.run(static_cast<int>(chunks), [&](int chunk, int) {
      // Filled apart from the frame: neighbouring parts' ends share a cache line.
      std::vector<Mark> marks;
      marks.swap(f.parts[first + static_cast<size_t>(chunk)]);
      const size_t from = frame.size() * static_cast<size_t>(chunk) / chunks;
      const size_t to = frame.size() * static_cast<size_t>(chunk + 1) / chunks;
      for (size_t i = from; i < to; ++i) {
        const Boid& b = frame[i];
        if (!b.at.visible) continue;
        // Nearer dots are larger, within bounds for boids that leave the box toward the camera.
        const double r =
            centreUnit > 0.0 ? radius * std::clamp(b.at.unit / centreUnit, 0.5, 1.6) : radius;
        const double hue = drawingHue(drawing, b.point.id, b.at.depth);
        // The line is 1.2 r wide; halving and doubling are exact.
        drawingTrailMarks(drawing, p, b.point.id, hue, 1.2 * r / 2.0, marks);
        marks.push_back({b.at.x, b.at.y, b.at.x, b.at.y, r, ink(hue, 1.0), Shape::dot});
      }
      marks.swap(f.parts[first + static_cast<size_t>(chunk)]);
    });
    drawingEnd(drawing);
    frame.clear();
    inFrame.clear();
  }
};

}  // namespace

host::ObjectClass* newPlotClass() {
  return new BuiltinClass<Plot>("plot");
}

}  // namespace flockhost::tools
