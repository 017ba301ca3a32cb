// record FILE [WIDTH HEIGHT]: draws the quads of kelp.jit.flockrender. Every quad-vertex
// matrix (4 x N cells of x, y, z) at inlet 0 is one frame; the corner-pair matrix at inlet 1
// (4 x N cells of two values) shades each quad across and along it, else its depth alone does.
#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "builtin_class.hpp"
#include "classes.hpp"
#include "drawing.hpp"

namespace flockhost::tools {

namespace {

// Light of a quad's corner from its pair (u, v): v runs along the quad (1 at the head of a
// boid's move), u across it.
constexpr double kLightBase = 0.3, kLightAlong = 0.55, kLightAcross = 0.15;
constexpr double kFlatLight = 0.85;  // a quad without corner pairs
// A row of the corner-pair matrix as kelp.jit.flockrender writes it (its kCornerFloats): a u
// and a v for each of the quad's four corners.
constexpr long kCornerFloats = 4 * 2;

struct MatrixView {
  MatrixInfo info{};
  const char* data = nullptr;
  long rows = 0;  // second dimension
};

std::string shapeText(const MatrixInfo& info) {
  std::string text = std::string(info.type ? info.type->s_name : "?") + ", " +
                     std::to_string(info.planecount) +
                     (info.planecount == 1 ? " plane, " : " planes, ");
  for (int i = 0; i < info.dimcount && i < JIT_MATRIX_MAX_DIMCOUNT; ++i) {
    if (i > 0) text += " x ";
    text += std::to_string(info.dim[i]);
  }
  return text;
}

// A float matrix of 4 x N cells with at least PLANES planes (further sizes 1).
bool fourByN(const MatrixInfo& info, int planes) {
  if ((info.type != _jit_sym_float32 && info.type != _jit_sym_float64) ||
      info.planecount < planes || info.dimcount < 1 || info.dim[0] != 4) {
    return false;
  }
  for (int i = 2; i < info.dimcount && i < JIT_MATRIX_MAX_DIMCOUNT; ++i) {
    if (info.dim[i] != 1) return false;
  }
  return true;
}

// fourByN, or else a console line: "WHAT a float32 or float64 matrix ..., not ...".
bool shapedOrSaid(const MatrixInfo& info, int planes, const char* what) {
  if (fourByN(info, planes)) return true;
  consoleError(std::string("record: ") + what +
               " a float32 or float64 matrix of 4 x N cells with " + std::to_string(planes) +
               " planes, not " + shapeText(info));
  return false;
}

double valueAt(const MatrixView& m, long cell, long row, int plane) {
  const char* at = m.data + cell * m.info.dimstride[0] + row * m.info.dimstride[1];
  if (m.info.type == _jit_sym_float32)
    return static_cast<double>(reinterpret_cast<const float*>(at)[plane]);
  return reinterpret_cast<const double*>(at)[plane];
}

struct Quad {
  ScreenPoint corner[4];
  double depth;
  double hue;  // the colour key: depth or speed
  long row;
};

// The quad's fill in one colour.
QuadFill flatFill(const Quad& q, const Rgb& colour) {
  QuadFill f{};
  for (int i = 0; i < 4; ++i) {
    f.x[i] = q.corner[i].x;
    f.y[i] = q.corner[i].y;
  }
  f.colour = colour;
  return f;
}

// The quad's fill, its light rising linearly as its corner pairs give it: the plane through
// the corners' lights, fitted by least squares, becomes a linear gradient.
QuadFill shadedFill(const Quad& q, const double light[4]) {
  double mx = 0.0, my = 0.0, ms = 0.0;
  for (int i = 0; i < 4; ++i) {
    mx += q.corner[i].x / 4.0;
    my += q.corner[i].y / 4.0;
    ms += light[i] / 4.0;
  }
  double sxx = 0.0, sxy = 0.0, syy = 0.0, sxs = 0.0, sys = 0.0;
  for (int i = 0; i < 4; ++i) {
    const double x = q.corner[i].x - mx, y = q.corner[i].y - my, s = light[i] - ms;
    sxx += x * x;
    sxy += x * y;
    syy += y * y;
    sxs += x * s;
    sys += y * s;
  }
  QuadFill f = flatFill(q, ink(q.hue, ms));  // a sliver, a point or an even light: one light
  const double det = sxx * syy - sxy * sxy;
  const double spread = sxx + syy;
  if (!(spread > 1e-6) || !(det > 1e-9 * spread * spread)) return f;
  const double a = (sxs * syy - sys * sxy) / det, b = (sys * sxx - sxs * sxy) / det;
  const double g2 = a * a + b * b;
  if (!(g2 > 1e-12)) return f;
  // Where the fitted light is 0 and 1 on the line through the centre along its gradient.
  f.gradient = true;
  f.x0 = mx - ms * a / g2;
  f.y0 = my - ms * b / g2;
  f.x1 = f.x0 + a / g2;
  f.y1 = f.y0 + b / g2;
  f.dark = ink(q.hue, 0.0);
  f.bright = ink(q.hue, 1.0);
  return f;
}

struct Record {
  Drawing drawing;
  std::vector<double> pairs;  // kCornerFloats a row: u, v of each corner
  long pairRows = 0;
  std::vector<Quad> quads;            // reused from frame to frame
  std::vector<TrackedPoint> centres;  // of every quad, by row, for trails and speeds
  bool lastPlanar = false;

  static std::unique_ptr<Record> create(t_object* x, long argc, const t_atom* argv) {
    auto r = std::make_unique<Record>();
    if (!drawingOpen(r->drawing, "record", 0, argc, argv)) return nullptr;
    host::setInletCount(x, 2);
    return r;
  }

  static std::string assistText(long kind, long index) {
    if (kind != 1) return "";
    if (index == 0) {
      return "quad vertices: jit_matrix of 4 x N cells, x y z, each one frame; camera, "
             "bounds, box, trail, colour";
    }
    return index == 1 ? "corner pairs: jit_matrix of 4 x N cells, 2 planes" : "";
  }

  void receive(long inlet, t_symbol* selector, long argc, const t_atom* argv) {
    if (selector == _jit_sym_jit_matrix) {
      MatrixView m;
      if (!view(argc, argv, m)) return;
      if (inlet == 0) {
        frame(m);
      } else {
        takePairs(m);
      }
      return;
    }
    if (!drawingMessage(drawing, selector, argc, argv)) notUnderstood("record", selector);
  }

  bool view(long argc, const t_atom* argv, MatrixView& m) const {
    if (argc < 1 || argv[0].a_type != A_SYM) {
      consoleError("record: jit_matrix needs a matrix name");
      return false;
    }
    void* matrix = host::namedMatrix(argv[0].a_w.w_sym);
    if (!matrix) {
      consoleError(std::string("record: no matrix \"") + argv[0].a_w.w_sym->s_name + "\"");
      return false;
    }
    jit_object_method(matrix, _jit_sym_getinfo, &m.info);
    m.data = static_cast<const char*>(jit_object_method(matrix, _jit_sym_getdata));
    m.rows = m.info.dimcount >= 2 ? m.info.dim[1] : 1;
    if (!m.data) m.rows = 0;  // a matrix of size 0 has no data
    return true;
  }

  void takePairs(const MatrixView& m) {
    pairRows = 0;
    if (!shapedOrSaid(m.info, 2, "corner pairs are")) return;
    pairs.resize(static_cast<size_t>(m.rows) * kCornerFloats);
    for (long row = 0; row < m.rows; ++row) {
      for (long cell = 0; cell < 4; ++cell) {
        for (int plane = 0; plane < 2; ++plane) {
          pairs[static_cast<size_t>(row * kCornerFloats + cell * 2 + plane)] =
              valueAt(m, cell, row, plane);
        }
      }
    }
    pairRows = m.rows;
  }

  void frame(const MatrixView& m) {
    if (!shapedOrSaid(m.info, 3, "a frame is")) return;
    bool planar = m.rows > 0 ? true : lastPlanar;
    for (long row = 0; row < m.rows && planar; ++row) {
      for (long cell = 0; cell < 4; ++cell) planar = planar && valueAt(m, cell, row, 2) == 0.0;
    }
    lastPlanar = planar;
    centres.clear();
    for (long row = 0; row < m.rows; ++row) {
      Point centre{};
      for (long cell = 0; cell < 4; ++cell) {
        for (int axis = 0; axis < 3; ++axis) centre[axis] += valueAt(m, cell, row, axis) / 4.0;
      }
      centres.push_back({row, centre});
    }
    drawingTrack(drawing, centres);
    const Projection p = drawingBegin(drawing, planar);
    quads.clear();
    for (long row = 0; row < m.rows; ++row) {
      Quad q{};
      q.row = row;
      bool visible = true;
      for (long cell = 0; cell < 4; ++cell) {
        q.corner[cell] = project(p, valueAt(m, cell, row, 0), valueAt(m, cell, row, 1),
                                 valueAt(m, cell, row, 2));
        visible = visible && q.corner[cell].visible;
        q.depth += q.corner[cell].depth / 4.0;
      }
      q.hue = drawingHue(drawing, row, q.depth);
      if (visible) quads.push_back(q);
    }
    // The farthest first, so that nearer quads cover them.
    std::sort(quads.begin(), quads.end(), [](const Quad& a, const Quad& b) {
      return a.depth != b.depth ? a.depth > b.depth : a.row < b.row;
    });
    const double trailWidth = std::max(1.0, std::min(drawing.width, drawing.height) / 200.0);
    Frame& f = drawingFrame(drawing);
    std::vector<Mark>& marks = f.parts[frameAddParts(f, 1)];
    for (const Quad& q : quads) {
      if (drawing.trail > 0) drawingTrailMarks(drawing, p, q.row, q.hue, trailWidth / 2.0, marks);
      if (q.row < pairRows) {
        const double* pair = &pairs[static_cast<size_t>(q.row * kCornerFloats)];
        double light[4];
        for (int i = 0; i < 4; ++i) {
          const double l = kLightBase + kLightAlong * pair[2 * i + 1] + kLightAcross * pair[2 * i];
          light[i] = std::isfinite(l) ? std::clamp(l, 0.0, 1.0) : kFlatLight;
        }
        marks.push_back(quadMark(f, shadedFill(q, light)));
      } else {
        marks.push_back(quadMark(f, flatFill(q, ink(q.hue, kFlatLight))));
      }
    }
    drawingEnd(drawing);
  }
};

}  // namespace

host::ObjectClass* newRecordClass() {
  return new BuiltinClass<Record>("record");
}

}  // namespace flockhost::tools
