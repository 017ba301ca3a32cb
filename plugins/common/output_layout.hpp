// What a flock object sends of each boid, by output mode: the list objects send these values
// after the boid's index, the matrix objects write them as the planes of its cell, and the
// render object tells a flock matrix's layout by its plane count.
#pragma once

#include <cstdint>
#include <optional>

namespace flockplugin {

// Mode 0: the position; 1: also the previous position; 2: also the motion (distance moved
// and the angles against the x axis). Other modes have no layout.
constexpr bool knownMode(int mode) {
  return mode >= 0 && mode <= 2;
}

template <int D>
constexpr int32_t planeCount(int mode) {
  return D * (mode + 1);
}

template <int D>
inline constexpr int kMaxValues = planeCount<D>(2);

struct Layout {
  int dim;
  int mode;
};

// The layout a plane count shows. Six planes are spatial mode 1 as well as planar mode 2, and
// read as the former (the planar motion planes follow a previous position that is not there).
constexpr std::optional<Layout> layoutOfPlanes(int32_t planes) {
  for (int mode = 0; knownMode(mode); ++mode) {
    if (planes == planeCount<3>(mode)) return Layout{3, mode};
    if (planes == planeCount<2>(mode)) return Layout{2, mode};
  }
  return std::nullopt;
}

// Fills v with a boid's values for a known mode, in plane order, and gives their count. Maths
// is the object's: static sqrt and atan2, and kSumsYFirst, whether the squared distance adds
// y's square before x's (which can only tell two NaNs apart).
template <class Maths, int D>
int boidValues(const double (&pos)[D], const double (&prevPos)[D], double radToDeg, int mode,
               double (&v)[kMaxValues<D>]) {
  int n = 0;
  for (int a = 0; a < D; ++a) v[n++] = pos[a];
  if (mode == 0) return n;
  for (int a = 0; a < D; ++a) v[n++] = prevPos[a];
  if (mode == 1) return n;
  double d[D];
  for (int a = 0; a < D; ++a) d[a] = pos[a] - prevPos[a];
  double sq = Maths::kSumsYFirst ? d[1] * d[1] + d[0] * d[0] : d[0] * d[0] + d[1] * d[1];
  for (int a = 2; a < D; ++a) sq = sq + d[a] * d[a];
  v[n++] = Maths::sqrt(sq);
  // Angles in degrees of the move against +x: toward z first (spatial only), then toward y.
  for (int a = D - 1; a >= 1; --a) v[n++] = Maths::atan2(d[a], d[0]) * radToDeg;
  return n;
}

}  // namespace flockplugin
