// The camera of the drawing objects: which box it frames, how it looks at it, and the
// projection from flock coordinates to pixels that one frame uses.
#pragma once

namespace flockhost::tools {

// The box the camera frames, default the flocks' default flight box [-1, 1]^3.
struct Box {
  double lo[3] = {-1.0, -1.0, -1.0};
  double hi[3] = {1.0, 1.0, 1.0};
};

struct Camera {
  enum class Mode { automatic, ortho, perspective };
  Mode mode = Mode::automatic;  // automatic: ortho for planar frames, else perspective
  double azimuth = 35.0;        // degrees about the y axis, from +z toward +x
  double elevation = 25.0;      // degrees above the x-z plane
  double fov = 40.0;            // degrees: the strength of the perspective
};

constexpr double kMarginFraction = 0.04;  // of the image's smaller side, on every side
constexpr double kPlanarDepth = 0.2;      // the depth every point of a planar frame gets

// One frame's projection. Camera space: right, up, forward (into the picture).
struct Projection {
  bool perspective = false;
  double eye[3] = {};
  double axes[3][3] = {};  // right, up, forward
  double scale = 1.0;      // pixels per unit of the fitted picture plane
  double centreU = 0.0, centreV = 0.0, centreX = 0.0, centreY = 0.0;
  double depthLo = 0.0, depthHi = 1.0;  // of the box's nearest and farthest corner
  double flatDepth = -1.0;              // planar frames: the depth of every point
};

// A point on the image: pixel coordinates (x right, y down), depth 0 (near) to 1 (far)
// across the box, pixels per flock unit at that point; not visible behind the camera or
// when not finite.
struct ScreenPoint {
  double x = 0.0, y = 0.0, depth = 0.0, unit = 0.0;
  bool visible = false;
};

// The projection of a frame WIDTH x HEIGHT pixels: the box fills the image less the margin,
// centred, with equal scales on both axes. Ortho looks along -z (x right, y up);
// perspective looks at the box's centre from the camera's angles.
Projection frameProjection(const Camera& camera, const Box& box, bool planar, int width,
                           int height);
ScreenPoint project(const Projection& p, double x, double y, double z);

}  // namespace flockhost::tools
