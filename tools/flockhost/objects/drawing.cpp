// The drawing objects' shared half: arguments, camera messages, frames and the file.
#include "drawing.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <unordered_map>

#include "flockhost/runner.hpp"

#ifdef _WIN32
#include <io.h>
#define FLOCK_ISATTY(fd) _isatty(fd)
#else
#include <unistd.h>
#define FLOCK_ISATTY(fd) isatty(fd)
#endif

namespace flockhost::tools {

namespace {

// Seconds between counter lines in a log, and between redraws on a terminal (a redraw per
// frame of a small clip would flood a slow terminal or SSH link).
constexpr double kLineEvery = 5.0, kRedrawEvery = 0.1;
constexpr double kJumpFraction = 0.25;  // of the box's diagonal: a longer step cuts the trail
constexpr double kTrailLightHead = 0.6, kTrailLightTail = 0.1;
constexpr double kUnknownHue = 0.5;  // colour speed: a boid with no step yet

void error(const Drawing& d, const std::string& text) {
  host::printLine("error: " + d.className + ": " + text);
}

// A drawing that cannot write its file, or cannot be made, fails the run as well.
void failure(const Drawing& d, const std::string& text) {
  error(d, text);
  markRunFailed();
}

std::string quoted(const std::string& s) {
  return "\"" + s + "\"";
}

long gExpectedFrames = 0;

double secondsBetween(std::chrono::steady_clock::time_point a,
                      std::chrono::steady_clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

// M:SS, or H:MM:SS from an hour on.
std::string clockText(double seconds) {
  const long s = seconds > 0.0 ? std::lround(seconds) : 0;
  char text[32];
  if (s < 3600) {
    std::snprintf(text, sizeof text, "%ld:%02ld", s / 60, s % 60);
  } else {
    std::snprintf(text, sizeof text, "%ld:%02ld:%02ld", s / 3600, s / 60 % 60, s % 60);
  }
  return text;
}

// On a terminal one line redrawn in place (LAST: the final state, before the drawing's file
// is written); in a log a line every few seconds, so that a long clip adds a few lines only.
void showProgress(Drawing& d, bool last) {
  const auto now = std::chrono::steady_clock::now();
  const double since = secondsBetween(d.shown, now);
  const bool due = d.terminal ? d.clip.frames != d.shownFrame &&
                                    (last || since >= kRedrawEvery || d.clip.frames == d.total)
                              : !last && since >= kLineEvery;
  if (!due) return;
  d.shown = now;
  d.shownFrame = d.clip.frames;
  std::string text = progressText(d.className + ' ' + d.clip.path, d.clip.frames, d.total,
                                  secondsBetween(d.started, now));
  if (d.terminal) {
    const size_t length = text.size();
    if (length < d.shownLength) text.append(d.shownLength - length, ' ');
    d.shownLength = length;
    std::cerr << '\r' << text << std::flush;
  } else {
    std::cerr << text << '\n' << std::flush;
  }
}

bool readSide(const t_atom& a, int& side) {
  double v = 0.0;
  if (!numberOf(a, v) || !(v >= kMinSide && v <= kMaxSide)) return false;
  side = static_cast<int>(v);
  return true;
}

bool cameraMessage(Drawing& d, long argc, const t_atom* argv) {
  static t_symbol* const sAuto = gensym("auto");
  static t_symbol* const sOrtho = gensym("ortho");
  static t_symbol* const sPerspective = gensym("perspective");
  t_symbol* mode = argc >= 1 && argv[0].a_type == A_SYM ? argv[0].a_w.w_sym : nullptr;
  double angles[3] = {d.camera.azimuth, d.camera.elevation, d.camera.fov};
  bool ok = mode == sAuto || mode == sOrtho || mode == sPerspective;
  if (ok) ok = mode == sPerspective ? argc <= 4 : argc == 1;
  for (long i = 1; ok && i < argc; ++i) ok = numberOf(argv[i], angles[i - 1]);
  if (!ok) {
    error(d,
          "expected \"camera auto\", \"camera ortho\" or "
          "\"camera perspective [AZIMUTH [ELEVATION [FOV]]]\"");
    return true;
  }
  d.camera.mode = mode == sAuto    ? Camera::Mode::automatic
                  : mode == sOrtho ? Camera::Mode::ortho
                                   : Camera::Mode::perspective;
  d.camera.azimuth = angles[0];
  d.camera.elevation = angles[1];
  d.camera.fov = angles[2];
  return true;
}

bool boundsMessage(Drawing& d, long argc, const t_atom* argv) {
  double v[6];
  bool ok = argc == 4 || argc == 6;
  for (long i = 0; ok && i < argc; ++i) ok = numberOf(argv[i], v[i]) && std::isfinite(v[i]);
  if (!ok) {
    error(d, "expected \"bounds X1 X2 Y1 Y2 [Z1 Z2]\" (finite numbers)");
    return true;
  }
  for (long axis = 0; axis < argc / 2; ++axis) {
    d.box.lo[axis] = std::min(v[2 * axis], v[2 * axis + 1]);
    d.box.hi[axis] = std::max(v[2 * axis], v[2 * axis + 1]);
  }
  return true;
}

bool trailMessage(Drawing& d, long argc, const t_atom* argv) {
  double v = 0.0;
  if (argc == 1 && numberOf(argv[0], v) && v >= 0.0 && v <= kMaxTrail) {
    d.trail = static_cast<int>(v);
  } else {
    error(d, "expected \"trail FRAMES\", 0 to " + std::to_string(kMaxTrail));
  }
  return true;
}

bool colourMessage(Drawing& d, long argc, const t_atom* argv) {
  static t_symbol* const sDepth = gensym("depth");
  static t_symbol* const sSpeed = gensym("speed");
  t_symbol* key = argc == 1 && argv[0].a_type == A_SYM ? argv[0].a_w.w_sym : nullptr;
  if (key == sDepth || key == sSpeed) {
    d.colouring = key == sDepth ? Colouring::depth : Colouring::speed;
  } else {
    error(d, "expected \"colour depth\" or \"colour speed\"");
  }
  return true;
}

double diagonal(const Box& box) {
  double sum = 0.0;
  for (int i = 0; i < 3; ++i) {
    const double side = box.hi[i] - box.lo[i];
    sum += side * side;
  }
  return std::sqrt(sum);
}

double distance(const Point& a, const Point& b) {
  const double dx = a[0] - b[0], dy = a[1] - b[1], dz = a[2] - b[2];
  return std::sqrt(dx * dx + dy * dy + dz * dz);
}

// The length of the path's latest step, or -1 when it has none.
double latestStep(const std::vector<Point>& path) {
  return path.size() < 2 ? -1.0 : distance(path[path.size() - 1], path[path.size() - 2]);
}

bool boxMessage(Drawing& d, long argc, const t_atom* argv) {
  double v = 0.0;
  if (argc != 1 || !numberOf(argv[0], v)) {
    error(d, "expected \"box 0\" or \"box 1\"");
    return true;
  }
  d.showBox = v != 0.0;
  return true;
}

// The box's edges as pairs of corners, corner bits 1, 2, 4 standing for the high x, y, z
// bound; the first four are the x-y rectangle at the low z.
constexpr int kEdges[12][2] = {{0, 1}, {2, 3}, {0, 2}, {1, 3}, {4, 5}, {6, 7},
                               {4, 6}, {5, 7}, {0, 4}, {1, 5}, {2, 6}, {3, 7}};

ScreenPoint corner(const Drawing& d, const Projection& p, int bits) {
  const Box& b = d.box;
  return project(p, (bits & 1) ? b.hi[0] : b.lo[0], (bits & 2) ? b.hi[1] : b.lo[1],
                 (bits & 4) ? b.hi[2] : b.lo[2]);
}

void drawBox(Drawing& d, const Projection& p) {
  cairo_set_line_width(d.cr, std::max(1.0, std::min(d.width, d.height) / 400.0));
  cairo_set_line_cap(d.cr, CAIRO_LINE_CAP_ROUND);
  // An ortho picture shows the x-y rectangle once; a perspective one every edge.
  const int edges = p.perspective ? 12 : 4;
  for (int e = 0; e < edges; ++e) {
    const ScreenPoint a = corner(d, p, kEdges[e][0]), b = corner(d, p, kEdges[e][1]);
    if (!a.visible || !b.visible) continue;
    setColour(d.cr, ink((a.depth + b.depth) / 2.0, 0.3));
    cairo_move_to(d.cr, a.x, a.y);
    cairo_line_to(d.cr, b.x, b.y);
    cairo_stroke(d.cr);
  }
}

}  // namespace

Drawing::~Drawing() {
  drawingClose(*this);
  if (cr) cairo_destroy(cr);
  if (surface) cairo_surface_destroy(surface);
}

void expectFrames(long total) {
  gExpectedFrames = std::max(total, 0L);
}

std::string progressText(const std::string& what, long frame, long total, double elapsed) {
  std::string text = what + ": frame " + std::to_string(frame);
  const bool known = total > 0 && frame <= total && frame > 0;
  if (known) text += " of " + std::to_string(total);
  text += ", " + clockText(elapsed) + " elapsed";
  if (known) {
    text += ", " + clockText(elapsed * static_cast<double>(total - frame) / frame) + " left";
  }
  return text;
}

void setColour(cairo_t* cr, const Rgb& c) {
  cairo_set_source_rgb(cr, c.r, c.g, c.b);
}

bool numberOf(const t_atom& a, double& value) {
  if (a.a_type == A_LONG) {
    value = static_cast<double>(a.a_w.w_long);
  } else if (a.a_type == A_FLOAT) {
    value = a.a_w.w_float;
  } else {
    return false;
  }
  return true;
}

bool drawingOpen(Drawing& d, const std::string& className, int trail, long argc,
                 const t_atom* argv) {
  d.className = className;
  d.trail = trail;
  d.closed = true;  // until the clip is open
  d.width = kDefaultWidth;
  d.height = kDefaultHeight;
  const bool sizeOk =
      argc == 1 || (argc == 3 && readSide(argv[1], d.width) && readSide(argv[2], d.height));
  if (argc < 1 || argv[0].a_type != A_SYM || !sizeOk) {
    failure(d, "expected \"" + className + " FILE [WIDTH HEIGHT]\", WIDTH and HEIGHT " +
                   std::to_string(kMinSide) + " to " + std::to_string(kMaxSide));
    return false;
  }
  const std::string path = argv[0].a_w.w_sym->s_name;
  ClipFormat format;
  if (!clipFormatOf(path, format)) {
    failure(d, "FILE must end in .gif or .png: " + quoted(path));
    return false;
  }
  d.surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, d.width, d.height);
  if (cairo_surface_status(d.surface) != CAIRO_STATUS_SUCCESS) {
    failure(d, "could not make an image of " + std::to_string(d.width) + " x " +
                   std::to_string(d.height));
    return false;
  }
  d.cr = cairo_create(d.surface);
  std::string why;
  if (!clipOpen(d.clip, path, format, d.width, d.height, &why)) {
    failure(d, "cannot write " + quoted(path) + ": " + why);
    return false;
  }
  d.closed = false;
  d.terminal = FLOCK_ISATTY(2) != 0;
  d.total = gExpectedFrames;
  d.started = d.shown = std::chrono::steady_clock::now();
  return true;
}

bool drawingMessage(Drawing& d, t_symbol* selector, long argc, const t_atom* argv) {
  const std::string name = selector->s_name;
  if (name == "camera") return cameraMessage(d, argc, argv);
  if (name == "bounds") return boundsMessage(d, argc, argv);
  if (name == "box") return boxMessage(d, argc, argv);
  if (name == "trail") return trailMessage(d, argc, argv);
  if (name == "colour") return colourMessage(d, argc, argv);
  return false;
}

void drawingTrack(Drawing& d, std::span<const TrackedPoint> boids) {
  const double jump = kJumpFraction * diagonal(d.box);
  // Two positions at least, for the latest step that colour speed reads.
  const size_t keep = static_cast<size_t>(std::max(d.trail, 1)) + 1;
  d.fastest = 0.0;
  // The paths are updated in place, as making them anew each frame costs more than drawing
  // a small frame.
  const long frame = ++d.trackedFrames;
  size_t tracked = 0;
  for (const TrackedPoint& b : boids) {
    Drawing::Path& entry = d.paths[b.id];
    std::vector<Point>& path = entry.points;
    // A boid twice in a frame starts anew; so does a reseeded, teleported or non-finite one.
    if (entry.frame == frame) {
      path.clear();
    } else {
      ++tracked;
      entry.frame = frame;
    }
    if (!path.empty() && !(distance(b.pos, path.back()) <= jump)) path.clear();
    path.push_back(b.pos);
    if (path.size() > keep) path.erase(path.begin(), path.end() - static_cast<long>(keep));
    d.fastest = std::max(d.fastest, latestStep(path));
  }
  if (d.paths.size() != tracked) {
    std::erase_if(d.paths, [frame](const auto& entry) { return entry.second.frame != frame; });
  }
}

double drawingHue(const Drawing& d, long id, double depth) {
  if (d.colouring == Colouring::depth) return depth;
  const auto path = d.paths.find(id);
  const double step = path == d.paths.end() ? -1.0 : latestStep(path->second.points);
  if (step < 0.0) return kUnknownHue;
  return d.fastest > 0.0 ? 1.0 - step / d.fastest : 1.0;
}

// Hands DRAW each visible segment of boid ID's trail, oldest first, with its colour.
template <class Draw>
void forEachTrailSegment(const Drawing& d, const Projection& p, long id, double hue, Draw draw) {
  const auto found = d.paths.find(id);
  if (found == d.paths.end()) return;
  const std::vector<Point>& path = found->second.points;
  const size_t first = path.size() - std::min(path.size(), static_cast<size_t>(d.trail) + 1);
  const size_t segments = path.size() - first - (path.size() > first ? 1 : 0);
  ScreenPoint to;
  if (segments > 0) to = project(p, path[first][0], path[first][1], path[first][2]);
  for (size_t k = 0; k < segments; ++k) {
    const Point& b = path[first + k + 1];
    const ScreenPoint from = to;
    to = project(p, b[0], b[1], b[2]);
    if (!from.visible || !to.visible) continue;
    const double light = kTrailLightTail + (kTrailLightHead - kTrailLightTail) *
                                               static_cast<double>(k + 1) / segments;
    draw(from, to, ink(hue, light));
  }
}

void drawingTrail(Drawing& d, const Projection& p, long id, double hue, double width) {
  cairo_set_line_width(d.cr, width);
  cairo_set_line_cap(d.cr, CAIRO_LINE_CAP_ROUND);
  forEachTrailSegment(d, p, id, hue,
                      [&](const ScreenPoint& from, const ScreenPoint& to, const Rgb& colour) {
                        setColour(d.cr, colour);
                        cairo_move_to(d.cr, from.x, from.y);
                        cairo_line_to(d.cr, to.x, to.y);
                        cairo_stroke(d.cr);
                      });
}

void drawingTrailSegments(const Drawing& d, const Projection& p, long id, double hue,
                          std::vector<TrailSegment>& out) {
  forEachTrailSegment(d, p, id, hue,
                      [&](const ScreenPoint& from, const ScreenPoint& to, const Rgb& colour) {
                        out.push_back({from, to, colour});
                      });
}

Projection drawingBegin(Drawing& d, bool planar) {
  const Projection p = frameProjection(d.camera, d.box, planar, d.width, d.height);
  setColour(d.cr, backgroundColour());
  cairo_paint(d.cr);
  if (d.showBox) drawBox(d, p);
  return p;
}

void drawingEnd(Drawing& d) {
  if (d.closed || d.failed) return;
  cairo_surface_flush(d.surface);
  if (!clipAddFrame(d.clip, cairo_image_surface_get_data(d.surface),
                    cairo_image_surface_get_stride(d.surface))) {
    d.failed = true;
    failure(d, "cannot write " + quoted(d.clip.path) + ": " + d.clip.error);
    return;
  }
  showProgress(d, false);
}

void drawingClose(Drawing& d) {
  if (d.closed) return;
  d.closed = true;
  if (d.terminal && d.clip.frames > 0) {
    showProgress(d, true);
    std::cerr << '\n' << std::flush;
  }
  std::string why;
  if (!clipFinish(d.clip, d.surface, &why)) {
    failure(d, quoted(d.clip.path) + " not written: " + why);
    return;
  }
  const long frames = d.clip.frames;
  const std::string size = std::to_string(d.width) + " x " + std::to_string(d.height);
  const std::string count = std::to_string(frames) + (frames == 1 ? " frame" : " frames");
  host::printLine("post: " + d.className + ": wrote " + d.clip.path + " (" +
                  (d.clip.format == ClipFormat::gif ? count : "last of " + count) + ", " + size +
                  ")");
}

namespace {

// Cairo draws arcs and round caps as polygons within its tolerance (0.1 pixel) of the true
// curve, and rounds points to 1/256 pixel: a pixel this near a mark's edge may be partly
// covered, inside or out.
constexpr double kInsideMargin = 0.25, kOutsideMargin = 0.1;
constexpr double kHalfDiagonal = 0.70710678118654757;  // of a pixel

double squaredDistanceToSegment(const Mark& m, double x, double y) {
  const double dx = m.bx - m.ax, dy = m.by - m.ay, length2 = dx * dx + dy * dy;
  const double t =
      length2 > 0.0 ? std::clamp(((x - m.ax) * dx + (y - m.ay) * dy) / length2, 0.0, 1.0) : 0.0;
  const double ex = x - (m.ax + t * dx), ey = y - (m.ay + t * dy);
  return ex * ex + ey * ey;
}

double squaredDistanceToPixel(int px, int py, double x, double y) {
  const double ex = std::max(std::abs(x - (px + 0.5)) - 0.5, 0.0);
  const double ey = std::max(std::abs(y - (py + 0.5)) - 0.5, 0.0);
  return ex * ex + ey * ey;
}

// Whether some point of pixel (PX, PY) lies within REACH of M's segment. Apart, a segment and
// a square are nearest at an end of the one or a corner of the other.
bool touches(const Mark& m, double reach, int px, int py) {
  const double centre = squaredDistanceToSegment(m, px + 0.5, py + 0.5);
  const double near = reach + 0.5, far = reach + kHalfDiagonal;
  if (centre <= near * near || centre <= 0.5) return true;
  if (centre > far * far) return false;
  const double reach2 = reach * reach;
  if (squaredDistanceToPixel(px, py, m.ax, m.ay) <= reach2 ||
      squaredDistanceToPixel(px, py, m.bx, m.by) <= reach2) {
    return true;
  }
  for (int corner = 0; corner < 4; ++corner) {
    if (squaredDistanceToSegment(m, px + (corner & 1), py + (corner >> 1)) <= reach2) return true;
  }
  return false;
}

// floor(V) within -1 .. LIMIT; -1 when V is not a number.
int floorWithin(double v, int limit) {
  if (!(v >= -1.0)) return -1;
  if (!(v <= limit)) return limit;
  const int whole = static_cast<int>(v);  // toward zero; std::floor is a call here
  return whole > v ? whole - 1 : whole;
}

// The whole numbers from floor(LO) to floor(HI), clamped to 0 .. LIMIT - 1 (an empty span
// when FIRST > LAST).
void span(double lo, double hi, int limit, int& first, int& last) {
  first = std::max(floorWithin(lo, limit), 0);
  last = std::min(floorWithin(hi, limit), limit - 1);
}

}  // namespace

void Occlusion::begin(int width, int height) {
  width_ = width;
  height_ = height;
  covered_.assign(static_cast<size_t>(width) * static_cast<size_t>(height), 0);
  inside_[0].assign(static_cast<size_t>(width) + 1, 0);
  inside_[1].assign(static_cast<size_t>(width) + 1, 0);
}

bool Occlusion::hidden(const Mark& m) const {
  const double reach = m.reach + kOutsideMargin;
  int x0, x1, y0, y1;
  span(std::min(m.ax, m.bx) - reach, std::max(m.ax, m.bx) + reach, width_, x0, x1);
  span(std::min(m.ay, m.by) - reach, std::max(m.ay, m.by) + reach, height_, y0, y1);
  // A mark that shows mostly shows at its end: a quick answer before the scan.
  if (m.bx >= 0.0 && m.bx < width_ && m.by >= 0.0 && m.by < height_ &&
      !covered_[static_cast<size_t>(m.by) * static_cast<size_t>(width_) +
                static_cast<size_t>(m.bx)]) {
    return false;
  }
  for (int y = y0; y <= y1; ++y) {
    const uint8_t* row = covered_.data() + static_cast<size_t>(y) * static_cast<size_t>(width_);
    for (int x = x0; x <= x1; ++x) {
      if (!row[x] && touches(m, reach, x, y)) return false;
    }
  }
  return true;
}

// A pixel is covered whole when its four corners are inside the mark: a mark is convex, so
// the square between them is inside too.
void Occlusion::cover(const Mark& m) {
  const double reach = m.reach - kInsideMargin;
  if (!(reach >= kHalfDiagonal)) return;
  int x0, x1, y0, y1;  // corners, 0 .. width and 0 .. height
  span(std::min(m.ax, m.bx) - reach, std::max(m.ax, m.bx) + reach, width_ + 1, x0, x1);
  span(std::min(m.ay, m.by) - reach, std::max(m.ay, m.by) + reach, height_ + 1, y0, y1);
  if (x0 >= x1 || y0 >= y1) return;
  const double reach2 = reach * reach;
  for (int y = y0; y <= y1; ++y) {
    uint8_t* in = inside_[y & 1].data();
    const uint8_t* above = inside_[(y + 1) & 1].data();
    for (int x = x0; x <= x1; ++x) in[x] = squaredDistanceToSegment(m, x, y) <= reach2;
    if (y == y0) continue;
    uint8_t* row = covered_.data() + static_cast<size_t>(y - 1) * static_cast<size_t>(width_);
    for (int x = x0; x < x1; ++x) {
      if (in[x] && in[x + 1] && above[x] && above[x + 1]) row[x] = 1;
    }
  }
}

void drawMarks(cairo_t* cr, const std::vector<Mark>& marks, Occlusion* occlusion,
               std::vector<uint8_t>& shown) {
  shown.assign(marks.size(), 1);
  if (occlusion) {
    cairo_surface_t* target = cairo_get_target(cr);
    occlusion->begin(cairo_image_surface_get_width(target), cairo_image_surface_get_height(target));
    for (size_t i = marks.size(); i-- > 0;) {
      shown[i] = !occlusion->hidden(marks[i]);
      if (shown[i]) occlusion->cover(marks[i]);
    }
  }
  cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
  for (size_t i = 0; i < marks.size(); ++i) {
    if (!shown[i]) continue;
    const Mark& m = marks[i];
    setColour(cr, m.colour);
    if (m.dot) {
      cairo_arc(cr, m.ax, m.ay, m.reach, 0.0, 2.0 * 3.14159265358979323846);
      cairo_fill(cr);
    } else {
      cairo_set_line_width(cr, 2.0 * m.reach);
      cairo_move_to(cr, m.ax, m.ay);
      cairo_line_to(cr, m.bx, m.by);
      cairo_stroke(cr);
    }
  }
}

}  // namespace flockhost::tools
