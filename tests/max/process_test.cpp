// The list plug-ins as separate flockhost processes see them: flock2d's first flock is the
// same in every fresh process, the example scripts print what their golden files hold, and
// each plug-in exports `main` alone.
//
// FLOCK_UPDATE_GOLDEN=1 in the environment rewrites the golden files from the current output.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "scratch.hpp"
#include "script_fixture.hpp"

namespace flocktest {
namespace {

// Strict: these scripts print no console error, so one fails the run.
std::string flockhost(const std::string& scriptPath, bool* ok = nullptr) {
  return capture(std::string(FLOCKHOST_EXE) + " --strict --plugins " + FLOCK_PLUGIN_DIR + " " +
                     scriptPath + " 2>&1",
                 ok);
}

std::string writeScript(const std::string& name, const std::string& text) {
  const std::string path = testing::TempDir() + name;
  std::ofstream(path) << text;
  return path;
}

// The C standard's reference generator, the source of the list objects' seeding.
struct ReferenceRandom {
  uint32_t next = 1;  // the initial state
  double unit() {
    next = next * 1103515245u + 12345u;
    return static_cast<double>((next / 65536u) % 32768u) / 32767.0;
  }
};

// The seeded positions of a fresh default box, x, y[, z] per boid, from one generator state.
std::vector<std::vector<double>> seededPositions(uint32_t state, int dim, int boids) {
  ReferenceRandom g{state};
  std::vector<std::vector<double>> all;
  for (int i = 0; i < boids; ++i) {
    std::vector<double> p;
    p.push_back(g.unit() * (-1.0 - 1.0) + 1.0);
    for (int a = 1; a < dim; ++a) p.push_back(g.unit() * (1.0 - -1.0) + -1.0);
    g.unit();  // the heading
    all.push_back(p);
  }
  return all;
}

// The positions before the step, from mode-1 lists.
std::vector<std::vector<double>> previousPositions(const std::string& out, int dim) {
  std::vector<std::vector<double>> all;
  for (const std::string& line : splitLines(out)) {
    const std::vector<double> a = atomsOf(line);
    all.emplace_back(a.begin() + 1 + dim, a.end());
  }
  return all;
}

TEST(ListProcess, Flock2dFirstFlockIsTheSameInEveryProcess) {
  const std::string path = writeScript("flock2d_first.txt", "obj f flock2d 6 1\nf bang\n");
  bool ok1 = false;
  bool ok2 = false;
  const std::string first = flockhost(path, &ok1);
  const std::string second = flockhost(path, &ok2);
  ASSERT_TRUE(ok1 && ok2) << first;
  EXPECT_EQ(first, second);

  // A mode-1 list ends with the position before the step: the seeded one.
  EXPECT_EQ(previousPositions(first, 2), seededPositions(1, 2, 6));
}

TEST(ListProcess, Flock3dSeedsItsGeneratorWithTheTimeOfLoading) {
  const std::string path = writeScript("flock3d_first.txt", "obj f flock3d 4 1\nf bang\n");
  const auto before = static_cast<uint32_t>(std::time(nullptr));
  bool ok = false;
  const std::string out = flockhost(path, &ok);
  const auto after = static_cast<uint32_t>(std::time(nullptr));
  ASSERT_TRUE(ok) << out;
  const std::vector<std::vector<double>> seeded = previousPositions(out, 3);
  ASSERT_EQ(seeded.size(), 4u);
  EXPECT_NE(seeded, seededPositions(1, 3, 4)) << "not the generator's initial state";
  bool found = false;
  for (uint32_t t = before; t <= after; ++t) found = found || seeded == seededPositions(t, 3, 4);
  EXPECT_TRUE(found) << "seeded from a time between " << before << " and " << after;
}

class ListExamples : public testing::TestWithParam<const char*> {};

TEST_P(ListExamples, PrintsItsGoldenOutput) {
  const std::string name = GetParam();
  bool ok = false;
  const std::string out = flockhost(std::string(FLOCK_EXAMPLES_DIR) + "/" + name + ".txt", &ok);
  ASSERT_TRUE(ok) << out;
  const std::string golden = std::string(FLOCK_GOLDEN_DIR) + "/" + name + ".out";
  if (const char* update = std::getenv("FLOCK_UPDATE_GOLDEN"); update && *update == '1') {
    std::ofstream(golden) << out;
  }
  std::ifstream in(golden);
  ASSERT_TRUE(in) << "missing " << golden;
  std::stringstream expected;
  expected << in.rdbuf();
  EXPECT_EQ(out, expected.str());
}

INSTANTIATE_TEST_SUITE_P(Scripts, ListExamples, testing::Values("flock3d", "flock2d"));

TEST(ListProcess, PluginsExportOnlyMain) {
  for (const char* plugin : {"flock3d", "flock2d"}) {
    SCOPED_TRACE(plugin);
    bool ok = false;
    const std::string symbols = capture(std::string("nm -D --defined-only ") + FLOCK_PLUGIN_DIR +
                                            "/" + plugin + ".so | awk '{print $NF}'",
                                        &ok);
    ASSERT_TRUE(ok);
    EXPECT_EQ(splitLines(symbols), std::vector<std::string>{"main"});
  }
}

}  // namespace
}  // namespace flocktest
