// The drawing objects' shared half: arguments, camera messages, frames and the file.
#include "drawing.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iostream>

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

constexpr long kProgressEvery = 100;  // frames between counter lines when not on a terminal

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

void showProgress(const Drawing& d) {
  const long n = d.clip.frames;
  if (d.terminal) {
    std::cerr << '\r' << d.className << ' ' << d.clip.path << ": frame " << n << std::flush;
  } else if (n % kProgressEvery == 0) {
    std::cerr << d.className << ' ' << d.clip.path << ": frame " << n << '\n' << std::flush;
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

bool drawingOpen(Drawing& d, const std::string& className, long argc, const t_atom* argv) {
  d.className = className;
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
  return true;
}

bool drawingMessage(Drawing& d, t_symbol* selector, long argc, const t_atom* argv) {
  const std::string name = selector->s_name;
  if (name == "camera") return cameraMessage(d, argc, argv);
  if (name == "bounds") return boundsMessage(d, argc, argv);
  if (name == "box") return boxMessage(d, argc, argv);
  return false;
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
  showProgress(d);
}

void drawingClose(Drawing& d) {
  if (d.closed) return;
  d.closed = true;
  if (d.terminal && d.clip.frames > 0) std::cerr << '\n' << std::flush;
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

}  // namespace flockhost::tools
