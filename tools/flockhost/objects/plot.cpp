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
  std::vector<TrailSegment> segments;  // one boid's
  std::vector<Mark> marks;             // the frame's shapes
  std::vector<uint8_t> shown;          // by mark: some pixel of it shows
  Occlusion occlusion;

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
        host::printLine("error: plot: expected \"dim 0\", \"dim 2\" or \"dim 3\"");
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
      host::printLine(d == 2 ? "error: plot: a boid list is index x y ..."
                             : "error: plot: a boid list is index x y z ...");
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
    marks.clear();
    for (const Boid& b : frame) {
      if (!b.at.visible) continue;
      // Nearer dots are larger, within bounds for boids that leave the box toward the camera.
      const double r =
          centreUnit > 0.0 ? radius * std::clamp(b.at.unit / centreUnit, 0.5, 1.6) : radius;
      const double hue = drawingHue(drawing, b.point.id, b.at.depth);
      segments.clear();
      drawingTrailSegments(drawing, p, b.point.id, hue, segments);
      // The line is 1.2 r wide; halving and doubling are exact.
      for (const TrailSegment& s : segments) {
        marks.push_back({s.from.x, s.from.y, s.to.x, s.to.y, 1.2 * r / 2.0, s.colour, false});
      }
      marks.push_back({b.at.x, b.at.y, b.at.x, b.at.y, r, ink(hue, 1.0), true});
    }
    drawMarks(drawing.cr, marks, &occlusion, shown);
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
