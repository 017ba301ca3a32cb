// The drawings' painting on flockhost's own threads: a frame sorted into bands, the marks that
// later ones cover left out, and the bands painted by several lanes at once, is every pixel
// of the same frame drawn by one Cairo context, mark after mark; and the crew and the stage
// run each task once, on a lane of their own, in order.
#include "paint.hpp"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <random>
#include <thread>
#include <vector>

#include "crew.hpp"

namespace {

using flockhost::tools::Crew;
using flockhost::tools::Frame;
using flockhost::tools::Mark;
using flockhost::tools::Painter;
using flockhost::tools::QuadFill;
using flockhost::tools::Rgb;
using flockhost::tools::Shape;
using flockhost::tools::Stage;

constexpr int kWidth = 64, kHeight = 48;
constexpr Rgb kBackground = {0.035, 0.045, 0.09};

struct Scene {
  const char* name;
  int marks;
  double minReach, maxReach, maxLength;
  double grid;           // positions on multiples of this; 0: anywhere
  double margin;         // marks may lie this far out of the picture
  double quads;          // of the marks: quads, flat or shaded
  double hiddenAtLeast;  // of the marks: the occlusion pass must find something to leave out
};

const Scene kScenes[] = {
    {"dots", 3000, 0.6, 4.0, 0.0, 0.0, 6.0, 0.0, 0.5},
    {"segments", 3000, 0.3, 2.5, 6.0, 0.0, 6.0, 0.0, 0.3},
    {"on the grid", 3000, 0.5, 3.0, 3.0, 0.25, 3.0, 0.0, 0.3},
    {"large and far", 400, 0.5, 40.0, 200.0, 0.0, 1e7, 0.0, 0.1},
    {"quads among trails", 2000, 0.5, 3.0, 5.0, 0.0, 6.0, 0.3, 0.1},
};

Rgb randomColour(std::mt19937& random) {
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  return {unit(random), unit(random), unit(random)};
}

// A quad about (X, Y): four corners at rising angles, so that some are convex and some not.
QuadFill randomQuad(std::mt19937& random, double x, double y, double size) {
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  QuadFill q{};
  const double turn = unit(random) * 6.283185307179586;
  for (int i = 0; i < 4; ++i) {
    const double angle = turn + i * 1.5707963267948966 + 0.6 * unit(random);
    const double reach = size * (0.3 + unit(random));
    q.x[i] = x + reach * std::cos(angle);
    q.y[i] = y + reach * std::sin(angle);
  }
  q.gradient = unit(random) < 0.6;
  q.colour = randomColour(random);
  q.x0 = x - size * unit(random);
  q.y0 = y - size * unit(random);
  q.x1 = x + size * unit(random);
  q.y1 = y + size * unit(random);
  q.dark = randomColour(random);
  q.bright = randomColour(random);
  return q;
}

// The scene's marks in two parts, as plot and record make them (the box first, then boids).
Frame sceneFrame(const Scene& scene) {
  std::mt19937 random(7);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  auto place = [&](double side) {
    const double v = -scene.margin + unit(random) * (side + 2.0 * scene.margin);
    return scene.grid > 0.0 ? std::round(v / scene.grid) * scene.grid : v;
  };
  Frame frame;
  const size_t first = flockhost::tools::frameAddParts(frame, 2);
  for (int i = 0; i < scene.marks; ++i) {
    std::vector<Mark>& part = frame.parts[first + (i < scene.marks / 10 ? 0 : 1)];
    const double ax = place(kWidth), ay = place(kHeight);
    if (unit(random) < scene.quads) {
      part.push_back(flockhost::tools::quadMark(frame, randomQuad(random, ax, ay, 5.0)));
      continue;
    }
    Mark m{};
    m.ax = ax;
    m.ay = ay;
    const double angle = unit(random) * 6.283185307179586, length = unit(random) * scene.maxLength;
    m.shape = scene.maxLength == 0.0 || i % 5 == 0 ? Shape::dot : Shape::segment;
    m.bx = m.shape == Shape::dot ? m.ax : m.ax + length * std::cos(angle);
    m.by = m.shape == Shape::dot ? m.ay : m.ay + length * std::sin(angle);
    m.reach = scene.minReach + unit(random) * (scene.maxReach - scene.minReach);
    m.colour = randomColour(random);
    part.push_back(m);
  }
  return frame;
}

std::vector<uint8_t> pixelsOf(cairo_surface_t* surface) {
  cairo_surface_flush(surface);
  const unsigned char* data = cairo_image_surface_get_data(surface);
  return {data, data + cairo_image_surface_get_stride(surface) * kHeight};
}

// The frame as one Cairo context draws it on the whole image, unclipped, every mark in order.
std::vector<uint8_t> drawnAtOnce(const Frame& frame) {
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, kWidth, kHeight);
  cairo_t* cr = cairo_create(surface);
  cairo_set_source_rgb(cr, kBackground.r, kBackground.g, kBackground.b);
  cairo_paint(cr);
  cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
  for (size_t p = 0; p < frame.used; ++p) {
    for (const Mark& m : frame.parts[p]) flockhost::tools::drawMark(cr, frame, m);
  }
  std::vector<uint8_t> pixels = pixelsOf(surface);
  cairo_destroy(cr);
  cairo_surface_destroy(surface);
  return pixels;
}

struct Way {
  int lanes, paintLanes, bands;
  size_t group;
  bool occlude;
};

// Every way of sorting and painting: one band or many, one row a band, groups of one band to
// all of them, lanes of one to several.
const Way kWays[] = {
    {1, 1, 1, 1, false},       {1, 1, 1, 1, true}, {3, 2, 5, 2, true},
    {4, 3, kHeight, 16, true}, {2, 2, 7, 7, true}, {3, 3, 11, 1, false},
};

TEST(Paint, EveryWayOfPaintingIsTheFrameDrawnAtOnce) {
  for (const Scene& scene : kScenes) {
    Frame frame = sceneFrame(scene);
    const std::vector<uint8_t> want = drawnAtOnce(frame);
    for (const Way& way : kWays) {
      Crew crew(way.lanes), paintCrew(way.paintLanes);
      flockhost::tools::BandScratch scratch;
      Painter painter;
      ASSERT_TRUE(painter.open(kWidth, kHeight, way.paintLanes));
      // Twice, so that the second frame is painted over the first's pixels and bands.
      std::vector<int> rowsGiven(kHeight, 0);
      for (int round = 0; round < 2; ++round) {
        flockhost::tools::frameSortIntoBands(frame, crew, scratch, kWidth, kHeight, way.bands,
                                             way.occlude);
        painter.paint(paintCrew, frame, kBackground, way.group, [&](int top, int bottom) {
          for (int y = top; y < bottom; ++y) ++rowsGiven[static_cast<size_t>(y)];
        });
      }
      EXPECT_TRUE(pixelsOf(painter.image()) == want)
          << scene.name << ", " << way.bands << " bands in groups of " << way.group
          << (way.occlude ? ", occlusion" : "");
      EXPECT_EQ(rowsGiven, std::vector<int>(kHeight, 2)) << scene.name << ", " << way.bands;
    }
  }
}

TEST(Paint, OcclusionLeavesOutTheMarksLaterOnesCover) {
  for (const Scene& scene : kScenes) {
    Frame frame = sceneFrame(scene);
    Crew crew(1);
    flockhost::tools::BandScratch scratch;
    flockhost::tools::frameSortIntoBands(frame, crew, scratch, kWidth, kHeight, 1, true);
    const double shown = static_cast<double>(frame.bands[0].size());
    EXPECT_LE(shown, (1.0 - scene.hiddenAtLeast) * scene.marks) << scene.name;
    for (size_t i = 1; i < frame.bands[0].size(); ++i) {
      EXPECT_LT(frame.bands[0][i - 1].order, frame.bands[0][i].order) << scene.name;
    }
  }
}

// ---- The crew and the stage --------------------------------------------------------------

TEST(Crew, EveryTaskRunsOnceAndNoLaneTakesTwoAtATime) {
  struct Case {
    int lanes, tasks;
  } const cases[] = {{1, 5}, {4, 0}, {4, 1}, {4, 3}, {4, 100}, {8, 1000}};
  for (const Case& c : cases) {
    Crew crew(c.lanes);
    ASSERT_EQ(crew.lanes(), c.lanes);
    std::vector<std::atomic<int>> busy(static_cast<size_t>(c.lanes));
    std::atomic<bool> shared{false}, outside{false};
    for (int job = 0; job < 20; ++job) {
      std::vector<std::atomic<int>> runs(static_cast<size_t>(c.tasks));
      crew.run(c.tasks, [&](int task, int lane) {
        if (lane < 0 || lane >= c.lanes) {
          outside = true;
          return;
        }
        if (busy[static_cast<size_t>(lane)].exchange(1) != 0) shared = true;
        runs[static_cast<size_t>(task)].fetch_add(1);
        busy[static_cast<size_t>(lane)].store(0);
      });
      for (int t = 0; t < c.tasks; ++t) {
        EXPECT_EQ(runs[static_cast<size_t>(t)].load(), 1) << c.lanes << " lanes, task " << t;
      }
    }
    EXPECT_FALSE(shared) << c.lanes << " lanes";
    EXPECT_FALSE(outside) << c.lanes << " lanes";
  }
}

TEST(Crew, ItsThreadsTakeNoStopSignal) {
  Crew crew(3);
  std::atomic<int> onThreads{0}, blocked{0};
  const std::thread::id owner = std::this_thread::get_id();
  for (int job = 0; job < 50 && onThreads == 0; ++job) {
    crew.run(64, [&](int, int) {
      if (std::this_thread::get_id() == owner) {
        // The owner could take every task before a sleeping thread wakes: it waits a while
        // for one, so that the threads' masks are seen on a loaded machine too.
        for (int i = 0; i < 1000 && onThreads == 0; ++i) {
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return;
      }
      sigset_t mask;
      pthread_sigmask(SIG_BLOCK, nullptr, &mask);
      ++onThreads;
      if (sigismember(&mask, SIGINT) && sigismember(&mask, SIGTERM) && sigismember(&mask, SIGHUP) &&
          sigismember(&mask, SIGPIPE)) {
        ++blocked;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    });
  }
  ASSERT_GT(onThreads.load(), 0);
  EXPECT_EQ(blocked.load(), onThreads.load());
  sigset_t mine;
  pthread_sigmask(SIG_BLOCK, nullptr, &mine);
  EXPECT_FALSE(sigismember(&mine, SIGINT)) << "the owner's mask is as it was";
}

TEST(Stage, JobsRunInOrderEachAfterTheOneBefore) {
  std::vector<int> ran;  // only the stage's jobs touch it until wait() returns
  std::atomic<int> running{0};
  bool overlapped = false;
  {
    Stage stage;
    for (int i = 0; i < 200; ++i) {
      stage.start([&, i] {
        if (running.fetch_add(1) != 0) overlapped = true;
        if (i % 50 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ran.push_back(i);
        running.fetch_sub(1);
      });
    }
    stage.wait();
    ASSERT_EQ(ran.size(), 200u);
    for (int i = 0; i < 200; ++i) EXPECT_EQ(ran[static_cast<size_t>(i)], i);
    // The last job is still running when the stage goes: the stage waits for it.
    stage.start([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      ran.push_back(-1);
    });
  }
  EXPECT_FALSE(overlapped);
  EXPECT_EQ(ran.back(), -1);
}

}  // namespace
