// The flocks the benchmark times and the equivalence tests step: a seeded flock under the
// default parameters, which barely moves and stays uniform, and three that gather into dense
// clusters, as the flocks patch authors run do.
#pragma once

#include <cstdint>

#include "flock.hpp"

namespace flockscenes {

enum class Scene { uniform, forming, demo, centring, smallBox };

struct SceneInfo {
  Scene scene;
  const char* name;
  int steps;  // from the seeded flock to the state that is timed or tested
};

inline constexpr SceneInfo kScenes[] = {
    {Scene::uniform, "uniform", 100},
    // The demo's parameters early on, while the flock draws together: crowded enough that the
    // grid costs more than the tree, evenly enough that the grid's crowding looks mild.
    {Scene::forming, "forming", 100},
    {Scene::demo, "demo", 300},          // the parameters of examples/demo-jit3d.txt (2d)
    {Scene::centring, "centring", 300},  // center 1 attract 1 speed 3
    {Scene::smallBox, "smallBox", 300},  // flyrect within +-0.2, speed 3 repel 1
};

// A flight box with the lower bound first on every axis: the walls push back only the boids
// that leave it.
template <int D>
flock::FlyRectT<D> cube(double lo, double hi) {
  if constexpr (D == 3) {
    return {lo, hi, lo, hi, lo, hi};
  } else {
    return {lo, hi, lo, hi};
  }
}

// The scene's parameters on a flock that has the defaults.
template <int D, class V>
void applyScene(flock::FlockRecord<D, V>& f, Scene scene) {
  switch (scene) {
    case Scene::uniform:
      return;
    case Scene::forming:
    case Scene::demo:
      f.flyrect = cube<D>(-1.0, 1.0);
      f.neighbors = 4;
      f.speed = 7;
      f.avoid = 0.6;
      f.prefdist = 0.3;
      f.attract = 0;
      if constexpr (D == 3) {
        f.inertia = 1;
        f.edgedist = 3;
        f.repel = 1;
        f.match = 0.5;
        f.center = 0.1;
      } else {
        f.inertia = 1.2;
        f.edgedist = 4;
        f.repel = 1.2;
        f.match = 0.7;
        f.center = 0.15;
        f.attract = 0.05;
      }
      return;
    case Scene::centring:
      f.center = 1;
      f.attract = 1;
      f.speed = 3;
      return;
    case Scene::smallBox:
      f.flyrect = cube<D>(-0.2, 0.2);
      f.speed = 3;
      f.repel = 1;
      return;
  }
}

}  // namespace flockscenes
