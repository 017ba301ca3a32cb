// Camera geometry: the box is fitted to the image through the projection of its corners.
#include "view.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace flockhost::tools {

namespace {

constexpr double kPi = 3.14159265358979323846;

double dot(const double a[3], const double b[3]) {
  return a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
}

// A zero vector is left as it is, so the division can't produce NaN.
void normalizeInPlace(double v[3]) {
  const double len = std::sqrt(dot(v, v));
  if (len > 0.0) {
    for (int i = 0; i < 3; ++i) v[i] /= len;
  }
}

// Camera coordinates before the fit: picture-plane u, v and depth.
void cameraSpace(const Projection& p, const double point[3], double& u, double& v, double& d) {
  const double rel[3] = {point[0] - p.eye[0], point[1] - p.eye[1], point[2] - p.eye[2]};
  u = dot(rel, p.axes[0]);
  v = dot(rel, p.axes[1]);
  d = dot(rel, p.axes[2]);
  // Dividing by depth makes far points draw together. At d = 0 the result isn't finite and behind
  // the eye its signs flip, so a caller has to check d before using u and v.
  if (p.perspective) {
    u /= d;
    v /= d;
  }
}

void lookFrom(Projection& p, const Camera& camera, const double centre[3], double radius) {
  // Short of 90 degrees, forward never becomes parallel to the y axis, where the cross product for
  // right would vanish.
  const double el = std::clamp(camera.elevation, -89.0, 89.0) * kPi / 180.0;
  const double az = camera.azimuth * kPi / 180.0;
  const double fov = std::clamp(camera.fov, 1.0, 150.0) * kPi / 180.0;
  const double toEye[3] = {std::cos(el) * std::sin(az), std::sin(el), std::cos(el) * std::cos(az)};
  // Far enough that the box's bounding sphere fits the field of view.
  const double distance = radius / std::sin(fov / 2.0);
  for (int i = 0; i < 3; ++i) p.eye[i] = centre[i] + distance * toEye[i];
  double* right = p.axes[0];
  double* up = p.axes[1];
  double* forward = p.axes[2];
  for (int i = 0; i < 3; ++i) forward[i] = -toEye[i];
  // right = forward x (0, 1, 0), up = right x forward
  right[0] = -forward[2];
  right[1] = 0.0;
  right[2] = forward[0];
  normalizeInPlace(right);
  // No normalizing needed: right and forward are perpendicular unit vectors.
  up[0] = right[1] * forward[2] - right[2] * forward[1];
  up[1] = right[2] * forward[0] - right[0] * forward[2];
  up[2] = right[0] * forward[1] - right[1] * forward[0];
}

}  // namespace

Projection frameProjection(const Camera& camera, const Box& box, bool planar, int width,
                           int height) {
  Projection p;
  double centre[3], radius2 = 0.0;
  for (int i = 0; i < 3; ++i) {
    centre[i] = (box.lo[i] + box.hi[i]) / 2.0;
    const double half = (box.hi[i] - box.lo[i]) / 2.0;
    radius2 += half * half;
  }
  // A box shrunk to a point still gets a radius, which keeps the perspective eye away from the
  // centre.
  const double radius = radius2 > 0.0 ? std::sqrt(radius2) : 1.0;
  p.perspective = camera.mode == Camera::Mode::perspective ||
                  (camera.mode == Camera::Mode::automatic && !planar);
  if (p.perspective) {
    lookFrom(p, camera, centre, radius);
  } else {
    p.eye[0] = centre[0];
    p.eye[1] = centre[1];
    // Without perspective the eye's distance only shifts the depths, and the fit below takes that
    // shift out again.
    p.eye[2] = box.hi[2] + radius;
    p.axes[0][0] = 1.0;
    p.axes[1][1] = 1.0;
    p.axes[2][2] = -1.0;
  }
  if (planar) p.flatDepth = kPlanarDepth;

  constexpr double kInf = std::numeric_limits<double>::infinity();
  double uLo = kInf, uHi = -kInf, vLo = kInf, vHi = -kInf, dLo = kInf, dHi = -kInf;
  // Each bit of the counter picks lo or hi on one axis: corner 5 is hi x, lo y, hi z. In
  // perspective every corner has positive depth, as the eye lies outside the bounding sphere.
  for (int corner = 0; corner < 8; ++corner) {
    const double point[3] = {(corner & 1) ? box.hi[0] : box.lo[0],
                             (corner & 2) ? box.hi[1] : box.lo[1],
                             (corner & 4) ? box.hi[2] : box.lo[2]};
    double u, v, d;
    cameraSpace(p, point, u, v, d);
    uLo = std::min(uLo, u);
    uHi = std::max(uHi, u);
    vLo = std::min(vLo, v);
    vHi = std::max(vHi, v);
    dLo = std::min(dLo, d);
    dHi = std::max(dHi, d);
  }
  const double margin = kMarginFraction * std::min(width, height);
  // A flat extent counts as 1 to avoid dividing by zero.
  const double spanU = uHi - uLo > 0.0 ? uHi - uLo : 1.0;
  const double spanV = vHi - vLo > 0.0 ? vHi - vLo : 1.0;
  // The tighter side decides. The default box seen ortho at 480 x 360 has margin 14.4 and spans of
  // 2: min(451.2 / 2, 331.2 / 2) = 165.6 pixels per unit.
  p.scale = std::min((width - 2.0 * margin) / spanU, (height - 2.0 * margin) / spanV);
  // The middle of the projected extent, which in perspective can differ from the projected box
  // centre.
  p.centreU = (uLo + uHi) / 2.0;
  p.centreV = (vLo + vHi) / 2.0;
  p.centreX = width / 2.0;
  p.centreY = height / 2.0;
  p.depthLo = dLo;
  p.depthHi = dHi;
  return p;
}

ScreenPoint project(const Projection& p, double x, double y, double z) {
  ScreenPoint s;
  const double point[3] = {x, y, z};
  double u, v, d;
  cameraSpace(p, point, u, v, d);
  // Written as a negation so that a NaN depth is rejected too; the returned point keeps visible
  // false.
  if (p.perspective && !(d > 1e-9)) return s;
  s.x = p.centreX + p.scale * (u - p.centreU);
  // Pixel rows grow downward, hence the minus.
  s.y = p.centreY - p.scale * (v - p.centreV);
  // In perspective the size of a flock unit shrinks with depth; plot scales its dots by this.
  s.unit = p.perspective ? p.scale / d : p.scale;
  if (p.flatDepth >= 0.0) {
    s.depth = p.flatDepth;
  } else if (p.depthHi > p.depthLo) {
    // Points outside the box's depth range take the colour key of its nearest or farthest corner.
    s.depth = std::clamp((d - p.depthLo) / (p.depthHi - p.depthLo), 0.0, 1.0);
  } else {
    s.depth = 0.5;
  }
  s.visible = std::isfinite(s.x) && std::isfinite(s.y) && std::isfinite(s.depth);
  return s;
}

}  // namespace flockhost::tools
