#include "quad_vertices.hpp"

#include <cstring>
#include <optional>

#include "output_layout.hpp"

namespace {

struct Vec3 {
  float x, y, z;
};

// The length of a single-precision sum, rooted in double and rounded back.
float rootOf(const GeometryServices& host, float sum) {
  return static_cast<float>(host.sqrt(static_cast<double>(sum)));
}

// Vertices 0 to 3, each x, y, z: one row of output 1.
struct Quad {
  float v[kQuadFloats];
};

// Rows may sit at any byte stride, so they are written bytewise.
void writeRow(const OutputRows& out, int32_t row, const Quad& quad) {
  std::memcpy(out.data + static_cast<std::ptrdiff_t>(row) * out.stride, quad.v, sizeof quad.v);
}

// An axis-aligned quad centred on the boid; the z plane is copied unchanged.
Quad positionQuad(float w, float l, float x, float y, float z) {
  return {{x - w, y - l, z, x - w, y + l, z, x + w, y + l, z, x + w, y - l, z}};
}

// A quad along the move from (px, py) to (x, y), centred on its midpoint, in the z = 0 plane.
Quad planarMotionQuad(const GeometryServices& host, bool normalize, float w, float l,
                      const float* cell) {
  const float x = cell[0], y = cell[1], px = cell[2], py = cell[3];
  float dx = px - x, dy = py - y;
  const float mx = (x + px) * 0.5f, my = (y + py) * 0.5f;
  if (normalize) {
    const float len = rootOf(host, dy * dy + dx * dx);
    if (len != 0.0f) {
      dx = dx / len;
      dy = dy / len;
    }
  }
  const float rx = -dy, ry = dx;
  return {{(mx + w * rx) - l * dx, (my + w * ry) - l * dy, 0.0f,  //
           (mx - w * rx) - l * dx, (my - w * ry) - l * dy, 0.0f,  //
           (mx - w * rx) + l * dx, (my - w * ry) + l * dy, 0.0f,  //
           (mx + w * rx) + l * dx, (my + w * ry) + l * dy, 0.0f}};
}

// A quad along the move from the previous position to P, centred on its midpoint. Its side
// direction points from P to a point Q of the plane through P across the move; when the move
// has no y or z part, Q is fixed instead, so even an unmoved boid gets a finite quad.
Quad spatialMotionQuad(const GeometryServices& host, bool normalize, float w, float l,
                       const float* cell) {
  const Vec3 p = {cell[0], cell[1], cell[2]};
  Vec3 d = {cell[3] - p.x, cell[4] - p.y, cell[5] - p.z};
  const float len = rootOf(host, (d.y * d.y + d.x * d.x) + d.z * d.z);
  if (len != 0.0f) {
    d = {d.x / len, d.y / len, d.z / len};
  }
  const float e = -((d.x * p.x + d.y * p.y) + d.z * p.z);
  const float q0 = normalize ? 1.0f : 0.0f;
  float qy, qz;
  if (d.z != 0.0f) {
    qy = 1.0f;
    qz = -((d.x * 0.0f + e) + d.y) / d.z;
  } else if (d.y != 0.0f) {
    qy = -(d.x * 0.0f + e) / d.y;
    qz = q0;
  } else {
    qy = 0.0f;
    qz = q0;
  }
  Vec3 s = {0.0f - p.x, qy - p.y, qz - p.z};
  const float sideLen = rootOf(host, (s.y * s.y + s.x * s.x) + s.z * s.z);
  if (sideLen != 0.0f) {
    s = {s.x / sideLen, s.y / sideLen, s.z / sideLen};
  }
  float a1, a2;
  if (normalize) {
    a1 = len * 0.5f - l;
    a2 = len * 0.5f + l;
  } else {
    a1 = (0.5f - l) * len;
    a2 = (0.5f + l) * len;
  }
  const Vec3 plus = {p.x + w * s.x, p.y + w * s.y, p.z + w * s.z};
  const Vec3 minus = {p.x - w * s.x, p.y - w * s.y, p.z - w * s.z};
  return {{plus.x + a1 * d.x, plus.y + a1 * d.y, plus.z + a1 * d.z,     //
           plus.x + a2 * d.x, plus.y + a2 * d.y, plus.z + a2 * d.z,     //
           minus.x + a2 * d.x, minus.y + a2 * d.y, minus.z + a2 * d.z,  //
           minus.x + a1 * d.x, minus.y + a1 * d.y, minus.z + a1 * d.z}};
}

}  // namespace

OutputRows writableRows(const GeometryServices& host, const MatrixInfo& info, void* data,
                        int32_t floats) {
  const int64_t rowBytes = static_cast<int64_t>(floats) * static_cast<int64_t>(sizeof(float));
  const bool fits = data != nullptr && info.type == host.float32 && info.dimcount >= 2 &&
                    info.dim[1] > 0 &&
                    static_cast<int64_t>(info.dim[0]) * info.planecount >= floats &&
                    info.dimstride[1] >= rowBytes;
  return {static_cast<char*>(data), info.dimstride[1], fits ? info.dim[1] : 0};
}

void quadVertices(const FlockRender& x, const GeometryServices& host, const MatrixInfo& info,
                  const void* in, OutputRows out) {
  if (info.dimcount < 1 || info.type != host.float32) return;
  const int32_t planeCount = info.planecount;
  const std::optional<flockplugin::Layout> layout = flockplugin::layoutOfPlanes(planeCount);
  if (!layout) return;
  const float w = x.scale[0] * 0.5f;
  const float l = x.scale[1] * 0.5f;
  const bool normalize = x.normalize != 0;
  const int32_t rows = info.dim[0] < out.count ? info.dim[0] : out.count;
  const float* cells = static_cast<const float*>(in);
  for (int32_t i = 0; i < rows; ++i) {
    const float* cell = cells + static_cast<std::ptrdiff_t>(i) * planeCount;
    Quad quad;
    if (layout->mode == 0) {
      quad = positionQuad(w, l, cell[0], cell[1], layout->dim == 3 ? cell[2] : 0.0f);
    } else if (layout->dim == 2) {
      quad = planarMotionQuad(host, normalize, w, l, cell);
    } else {
      // The planes past the previous position are not read.
      quad = spatialMotionQuad(host, normalize, w, l, cell);
    }
    writeRow(out, i, quad);
  }
}
