// plot FILE [WIDTH HEIGHT]: draws the boid lists of flock3d and flock2d (index, x, y[, z],
// ...) as dots with short trails. The lists of one bang are one frame: a frame ends when an
// index comes again, at the end of the script line, and when the object is freed.
#include <algorithm>
#include <array>
#include <cmath>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "builtin_class.hpp"
#include "classes.hpp"
#include "drawing.hpp"

namespace flockhost::tools {

namespace {

constexpr int kDefaultTrail = 8;  // frames of trail behind each dot
constexpr int kMaxTrail = 100;
constexpr double kJumpFraction = 0.25;  // of the box's diagonal: a longer step cuts the trail
constexpr double kTrailLightHead = 0.6, kTrailLightTail = 0.1;

using Point = std::array<double, 3>;

struct Boid {
  long index;
  Point pos;
  ScreenPoint at;
};

struct Plot {
  Drawing drawing;
  int dims = 0;  // 0: by the list's length; 2 or 3
  int trail = kDefaultTrail;
  std::vector<Boid> frame;
  std::unordered_set<long> inFrame;
  std::unordered_map<long, std::vector<Point>> trails;  // oldest first, this frame's last

  static std::unique_ptr<Plot> create(t_object*, long argc, const t_atom* argv) {
    auto p = std::make_unique<Plot>();
    if (!drawingOpen(p->drawing, "plot", argc, argv)) return nullptr;
    return p;
  }

  ~Plot() { endFrame(); }

  static std::string assistText(long kind, long index) {
    return kind == 1 && index == 0 ? "boid lists: index x y [z ...], each bang's lists one "
                                     "frame; camera, bounds, box, trail, dim"
                                   : "";
  }

  void lineEnded() { endFrame(); }

  void receive(long, t_symbol* selector, long argc, const t_atom* argv) {
    static t_symbol* const sList = gensym("list");
    static t_symbol* const sTrail = gensym("trail");
    static t_symbol* const sDim = gensym("dim");
    double v = 0.0;
    if (selector == sList) {
      boid(argc, argv);
    } else if (selector == sTrail) {
      if (oneNumber(argc, argv, v) && v >= 0.0 && v <= kMaxTrail) {
        trail = static_cast<int>(v);
      } else {
        host::printLine("error: plot: expected \"trail FRAMES\", 0 to " +
                        std::to_string(kMaxTrail));
      }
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
    frame.push_back({index, {v[1], v[2], v[3]}, {}});
  }

  double diagonal() const {
    double sum = 0.0;
    for (int i = 0; i < 3; ++i) {
      const double side = drawing.box.hi[i] - drawing.box.lo[i];
      sum += side * side;
    }
    return std::sqrt(sum);
  }

  void extendTrails() {
    std::erase_if(trails, [&](const auto& entry) { return !inFrame.count(entry.first); });
    const double jump = kJumpFraction * diagonal();
    for (const Boid& b : frame) {
      std::vector<Point>& t = trails[b.index];
      if (!t.empty()) {
        const Point& last = t.back();
        const double dx = b.pos[0] - last[0], dy = b.pos[1] - last[1], dz = b.pos[2] - last[2];
        // A reseeded or teleported boid starts a new trail; so does a non-finite one.
        if (!(std::sqrt(dx * dx + dy * dy + dz * dz) <= jump)) t.clear();
      }
      t.push_back(b.pos);
      const size_t keep = static_cast<size_t>(trail) + 1;
      if (t.size() > keep) t.erase(t.begin(), t.end() - static_cast<long>(keep));
    }
  }

  void endFrame() {
    if (frame.empty()) return;
    extendTrails();
    bool planar = true;
    for (const Boid& b : frame) planar = planar && b.pos[2] == 0.0;
    const Projection p = drawingBegin(drawing, planar);
    for (Boid& b : frame) b.at = project(p, b.pos[0], b.pos[1], b.pos[2]);
    std::sort(frame.begin(), frame.end(), [](const Boid& a, const Boid& b) {
      return a.at.depth != b.at.depth ? a.at.depth > b.at.depth : a.index < b.index;
    });
    const double centreUnit = project(p, (drawing.box.lo[0] + drawing.box.hi[0]) / 2.0,
                                      (drawing.box.lo[1] + drawing.box.hi[1]) / 2.0,
                                      (drawing.box.lo[2] + drawing.box.hi[2]) / 2.0)
                                  .unit;
    const double radius = std::max(1.5, std::min(drawing.width, drawing.height) / 150.0);
    cairo_t* cr = drawing.cr;
    cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
    for (const Boid& b : frame) {
      if (!b.at.visible) continue;
      // Nearer dots are larger, within bounds for boids that leave the box toward the camera.
      const double r =
          centreUnit > 0.0 ? radius * std::clamp(b.at.unit / centreUnit, 0.5, 1.6) : radius;
      const std::vector<Point>& t = trails[b.index];
      const size_t segments = t.size() - 1;
      cairo_set_line_width(cr, 1.2 * r);
      for (size_t k = 0; k < segments; ++k) {
        const ScreenPoint from = project(p, t[k][0], t[k][1], t[k][2]);
        const ScreenPoint to = project(p, t[k + 1][0], t[k + 1][1], t[k + 1][2]);
        if (!from.visible || !to.visible) continue;
        const double light = kTrailLightTail + (kTrailLightHead - kTrailLightTail) *
                                                   static_cast<double>(k + 1) / segments;
        setColour(cr, ink(b.at.depth, light));
        cairo_move_to(cr, from.x, from.y);
        cairo_line_to(cr, to.x, to.y);
        cairo_stroke(cr);
      }
      setColour(cr, ink(b.at.depth, 1.0));
      cairo_arc(cr, b.at.x, b.at.y, r, 0.0, 2.0 * 3.14159265358979323846);
      cairo_fill(cr);
    }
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
