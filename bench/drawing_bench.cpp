// plot's frame at demo sizes: a crowd of boids in a ball at 480 x 360, each a dot behind a
// trail of 8 short segments, drawn far to near as plot draws them; sorted into bands of 12
// rows (with or without the occlusion pass) on LANES lanes, then painted with Cairo in groups
// of 4 bands on PAINT lanes. ns_per_boid; shown_per_boid, the marks the bands still draw
// (a mark is counted in each band that shows it).
//
//   frame/occlusion:<0|1>/lanes:L/paint:P/boids:N
#include <benchmark/benchmark.h>
#include <cairo.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "paint.hpp"

namespace {

using flockhost::tools::Frame;
using flockhost::tools::Mark;
using flockhost::tools::Shape;

constexpr int kWidth = 480, kHeight = 360, kTrail = 8, kBandRows = 12, kGroup = 4;

// Boids in a ball of radius 120 pixels about the centre, the farthest first, each moving up
// to 3 pixels a frame; sizes and colours as plot gives them by depth.
Frame crowd(int boids) {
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
  Frame frame;
  std::vector<Mark>& marks = frame.parts[flockhost::tools::frameAddParts(frame, 1)];
  for (const Boid& b : all) {
    const double r = 2.4 * (1.3 - 0.6 * b.depth);
    for (int k = kTrail; k > 0; --k) {
      marks.push_back({b.x - k * b.dx,
                       b.y - k * b.dy,
                       b.x - (k - 1) * b.dx,
                       b.y - (k - 1) * b.dy,
                       0.6 * r,
                       {0.3, 0.2, 0.5 + 0.05 * k},
                       Shape::segment});
    }
    marks.push_back({b.x, b.y, b.x, b.y, r, {1.0 - b.depth, 0.6, b.depth}, Shape::dot});
  }
  return frame;
}

void frame(benchmark::State& state) {
  const bool occlude = state.range(0) != 0;
  const int lanes = static_cast<int>(state.range(1)), paintLanes = static_cast<int>(state.range(2));
  const int boids = static_cast<int>(state.range(3));
  Frame f = crowd(boids);
  flockhost::tools::Crew crew(lanes), paintCrew(paintLanes);
  flockhost::tools::BandScratch scratch;
  flockhost::tools::Painter painter;
  if (!painter.open(kWidth, kHeight, paintLanes)) {
    state.SkipWithError("no image");
    return;
  }
  for (auto _ : state) {
    flockhost::tools::frameSortIntoBands(f, crew, scratch, kWidth, kHeight, kHeight / kBandRows,
                                         occlude);
    painter.paint(paintCrew, f, {0.0, 0.0, 0.0}, kGroup);
    benchmark::DoNotOptimize(cairo_image_surface_get_data(painter.image()));
  }
  size_t drawn = 0;
  for (size_t b = 0; b < f.bandCount; ++b) drawn += f.bands[b].size();
  state.counters["ns_per_boid"] = benchmark::Counter(
      static_cast<double>(boids) * 1e-9,
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  state.counters["shown_per_boid"] = static_cast<double>(drawn) / boids;
}

BENCHMARK(frame)
    ->ArgNames({"occlusion", "lanes", "paint", "boids"})
    ->Args({0, 1, 1, 32767})
    ->ArgsProduct({{1}, {1, 4, 8}, {1, 2, 3}, {1000, 32767}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
