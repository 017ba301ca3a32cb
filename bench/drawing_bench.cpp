// plot's frame at demo sizes: drawMarks with and without the occlusion pass, on a crowd of
// boids in a ball at 480 x 360, each a dot behind a trail of 8 short segments, drawn far to
// near as plot draws them. ns_per_boid; shown_per_boid, the marks Cairo still draws.
//
//   drawMarks/<occlusion 0|1>/boids:N
#include <benchmark/benchmark.h>
#include <cairo.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "drawing.hpp"

namespace {

using flockhost::tools::Mark;

constexpr int kWidth = 480, kHeight = 360, kTrail = 8;

// Boids in a ball of radius 120 pixels about the centre, the farthest first, each moving up
// to 3 pixels a frame; sizes and colours as plot gives them by depth.
std::vector<Mark> crowd(int boids) {
  std::mt19937 random(3);
  std::normal_distribution<double> normal(0.0, 1.0);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  struct Boid {
    double x, y, depth, dx, dy;
  };
  std::vector<Boid> all;
  for (int i = 0; i < boids; ++i) {
    double v[3] = {normal(random), normal(random), normal(random)};
    const double length = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
    const double radius = 120.0 * std::cbrt(unit(random)) / (length > 0.0 ? length : 1.0);
    all.push_back({kWidth / 2.0 + radius * v[0], kHeight / 2.0 + radius * v[1],
                   0.5 + radius * v[2] / 240.0, 3.0 * (unit(random) - 0.5),
                   3.0 * (unit(random) - 0.5)});
  }
  std::sort(all.begin(), all.end(), [](const Boid& a, const Boid& b) { return a.depth > b.depth; });
  std::vector<Mark> marks;
  for (const Boid& b : all) {
    const double r = 2.4 * (1.3 - 0.6 * b.depth);
    for (int k = kTrail; k > 0; --k) {
      marks.push_back({b.x - k * b.dx,
                       b.y - k * b.dy,
                       b.x - (k - 1) * b.dx,
                       b.y - (k - 1) * b.dy,
                       0.6 * r,
                       {0.3, 0.2, 0.5 + 0.05 * k},
                       false});
    }
    marks.push_back({b.x, b.y, b.x, b.y, r, {1.0 - b.depth, 0.6, b.depth}, true});
  }
  return marks;
}

void drawMarks(benchmark::State& state) {
  const bool occlude = state.range(0) != 0;
  const int boids = static_cast<int>(state.range(1));
  const std::vector<Mark> marks = crowd(boids);
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, kWidth, kHeight);
  cairo_t* cr = cairo_create(surface);
  flockhost::tools::Occlusion occlusion;
  std::vector<uint8_t> shown;
  for (auto _ : state) {
    cairo_set_source_rgb(cr, 0.0, 0.0, 0.0);
    cairo_paint(cr);
    flockhost::tools::drawMarks(cr, marks, occlude ? &occlusion : nullptr, shown);
    cairo_surface_flush(surface);
    benchmark::DoNotOptimize(cairo_image_surface_get_data(surface));
  }
  long drawn = 0;
  for (const uint8_t s : shown) drawn += s;
  state.counters["ns_per_boid"] = benchmark::Counter(
      static_cast<double>(boids) * 1e-9,
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  state.counters["shown_per_boid"] = static_cast<double>(drawn) / boids;
  cairo_destroy(cr);
  cairo_surface_destroy(surface);
}

BENCHMARK(drawMarks)
    ->ArgNames({"occlusion", "boids"})
    ->ArgsProduct({{0, 1}, {1000, 32767}})
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
