// The drawing objects' shared half: arguments, camera messages, frames and the file.
#include "drawing.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <unordered_map>

#include "builtin_class.hpp"
#include "flockhost/host.hpp"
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
// Lanes of the crew at most, and of the painting crew: Cairo's drawing of many small shapes
// takes locks of its own, and gains little from a third lane.
constexpr int kMaxLanes = 16, kPaintLanes = 2;
// The bands a frame is sorted into are rows of about this many; the painting lanes take them
// in groups of about kPaintRows (a mark across two bands of a group is drawn once, across two
// groups twice). The middle of a picture is the crowded part, so groups are a few a lane.
constexpr int kBandRows = 24, kPaintRows = 48;

int bandsFor(int height) {
  return std::max(height / kBandRows, 1);
}

void error(const Drawing& d, const std::string& text) {
  consoleError(d.className + ": " + text);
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
  // Written as a negated range so that NaN is refused too. A fraction is cut off: 640.7 becomes
  // 640.
  if (!numberOf(a, v) || !(v >= kMinSide && v <= kMaxSide)) return false;
  side = static_cast<int>(v);
  return true;
}

// Returns true even for bad arguments, as the message was recognised and its error printed; the
// other message handlers do the same. The camera changes only once every argument has been
// checked.
bool cameraMessage(Drawing& d, long argc, const t_atom* argv) {
  static t_symbol* const sAuto = gensym("auto");
  static t_symbol* const sOrtho = gensym("ortho");
  static t_symbol* const sPerspective = gensym("perspective");
  // Symbols from gensym are unique per name, so comparing pointers is enough. A missing or
  // non-symbol mode is null and matches none of the three.
  t_symbol* mode = argc >= 1 && argv[0].a_type == A_SYM ? argv[0].a_w.w_sym : nullptr;
  // Starts from the present values, so omitted angles stay: "camera perspective 30" changes the
  // azimuth and keeps elevation and field of view.
  double angles[3] = {d.camera.azimuth, d.camera.elevation, d.camera.fov};
  bool ok = mode == sAuto || mode == sOrtho || mode == sPerspective;
  // At most three numbers may follow the mode, which also keeps the loop below inside the angles
  // array.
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
  // Checking the count first keeps the loop inside the six values of v.
  bool ok = argc == 4 || argc == 6;
  for (long i = 0; ok && i < argc; ++i) ok = numberOf(argv[i], v[i]) && std::isfinite(v[i]);
  if (!ok) {
    error(d, "expected \"bounds X1 X2 Y1 Y2 [Z1 Z2]\" (finite numbers)");
    return true;
  }
  // Four numbers set x and y and leave z as it was. The two ends may come in either order: "bounds
  // 5 -5 0 1" gives x from -5 to 5.
  for (long axis = 0; axis < argc / 2; ++axis) {
    d.box.lo[axis] = std::min(v[2 * axis], v[2 * axis + 1]);
    d.box.hi[axis] = std::max(v[2 * axis], v[2 * axis + 1]);
  }
  return true;
}

bool trailMessage(Drawing& d, long argc, const t_atom* argv) {
  double v = 0.0;
  // NaN fails both comparisons and is refused. A fraction is cut off, so 2.9 means 2 frames.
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
  // Any number but 0 shows the box, 0.5 included.
  d.showBox = v != 0.0;
  return true;
}

// The box's edges as pairs of corners, corner bits 1, 2, 4 standing for the high x, y, z
// bound; the first four are the x-y rectangle at the low z.
constexpr int kEdges[12][2] = {{0, 1}, {2, 3}, {0, 2}, {1, 3}, {4, 5}, {6, 7},
                               {4, 6}, {5, 7}, {0, 4}, {1, 5}, {2, 6}, {3, 7}};

// Bits 5, for example, is 1 + 4: high x, low y, high z.
ScreenPoint corner(const Drawing& d, const Projection& p, int bits) {
  const Box& b = d.box;
  return project(p, (bits & 1) ? b.hi[0] : b.lo[0], (bits & 2) ? b.hi[1] : b.lo[1],
                 (bits & 4) ? b.hi[2] : b.lo[2]);
}

// The box's edges as segment marks.
void addBox(const Drawing& d, const Projection& p, std::vector<Mark>& out) {
  const double width = std::max(1.0, std::min(d.width, d.height) / 400.0);
  // An ortho picture shows the x-y rectangle once; a perspective one every edge.
  const int edges = p.perspective ? 12 : 4;
  for (int e = 0; e < edges; ++e) {
    const ScreenPoint a = corner(d, p, kEdges[e][0]), b = corner(d, p, kEdges[e][1]);
    if (!a.visible || !b.visible) continue;
    out.push_back(
        {a.x, a.y, b.x, b.y, width / 2.0, ink((a.depth + b.depth) / 2.0, 0.3), Shape::segment});
  }
}

}  // namespace

Drawing::~Drawing() {
  drawingClose(*this);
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

// Leaves VALUE untouched when the atom is not a number; callers rely on this to keep their
// defaults.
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
  const int lanes = static_cast<int>(std::min<long>(host::usableProcessorCount(), kMaxLanes));
  const int paintLanes = std::min(lanes, kPaintLanes);
  if (!d.painter.open(d.width, d.height, paintLanes)) {
    failure(d, "could not make an image of " + std::to_string(d.width) + " x " +
                   std::to_string(d.height));
    return false;
  }
  std::string why;
  if (!clipOpen(d.clip, path, format, d.width, d.height, &why)) {
    failure(d, "cannot write " + quoted(path) + ": " + why);
    return false;
  }
  d.crew = std::make_unique<Crew>(lanes);
  d.paintCrew = std::make_unique<Crew>(paintLanes);
  d.stage = std::make_unique<Stage>();
  d.closed = false;
  d.terminal = FLOCK_ISATTY(2) != 0;
  d.total = gExpectedFrames;
  d.started = d.shown = std::chrono::steady_clock::now();
  return true;
}

// False means only that the selector is not one of the shared ones, leaving the caller to handle
// it; bad arguments to a known one still give true.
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

void drawingTrailMarks(const Drawing& d, const Projection& p, long id, double hue, double reach,
                       std::vector<Mark>& out) {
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
    out.push_back({from.x, from.y, to.x, to.y, reach, ink(hue, light), Shape::segment});
  }
}

Projection drawingBegin(Drawing& d, bool planar) {
  const Projection p = frameProjection(d.camera, d.box, planar, d.width, d.height);
  Frame& f = drawingFrame(d);
  frameClear(f);
  if (d.showBox) addBox(d, p, f.parts[frameAddParts(f, 1)]);
  return p;
}

namespace {

// Waits for the stage's frame; a frame it could not write fails the drawing.
void collect(Drawing& d) {
  d.stage->wait();
  if (d.failed || d.clip.error.empty()) return;
  d.failed = true;
  failure(d, "cannot write " + quoted(d.clip.path) + ": " + d.clip.error);
}

}  // namespace

void drawingEnd(Drawing& d) {
  if (d.closed || d.failed) return;
  Frame& f = drawingFrame(d);
  frameSortIntoBands(f, *d.crew, d.bandScratch, d.width, d.height, bandsFor(d.height), true);
  collect(d);
  if (d.failed) return;
  showProgress(d, false);
  d.stage->start([&d, &f] {
    const unsigned char* pixels = cairo_image_surface_get_data(d.painter.image());
    const int stride = cairo_image_surface_get_stride(d.painter.image());
    const size_t group = static_cast<size_t>(std::max(kPaintRows / kBandRows, 1));
    d.painter.paint(*d.paintCrew, f, backgroundColour(), group, [&](int top, int bottom) {
      clipQuantise(d.clip, pixels, stride, top, bottom);
    });
    clipAddFrame(d.clip);
  });
  d.making ^= 1;
}

void drawingClose(Drawing& d) {
  if (d.closed) return;
  collect(d);
  d.closed = true;
  if (d.terminal && d.clip.frames > 0) {
    showProgress(d, true);
    std::cerr << '\n' << std::flush;
  }
  std::string why;
  if (!clipFinish(d.clip, d.painter.image(), &why)) {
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

}  // namespace flockhost::tools
