// kelp.jit.flockrender in a patch after jit.flock3d, checked on what flockhost prints.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "flockhost/runner.hpp"
#include "script_run.hpp"

namespace {

using flocktest::PrintedMatrix;

// Every matrix the run printed, by "NAME OUTLET", in the order they left.
std::multimap<std::string, PrintedMatrix> matricesOf(const std::string& output) {
  std::multimap<std::string, PrintedMatrix> found;
  for (const PrintedMatrix& m : flocktest::parse(0, output, "").matrices) found.emplace(m.source, m);
  return found;
}

std::string readFile(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

std::string run(const std::string& script) {
  std::ostringstream out, err;
  EXPECT_EQ(flockhost::runScript(script, {FLOCK_PLUGIN_DIR, 1}, out, err), 0) << err.str();
  return out.str();
}

// A new jit.flock3d's twelve positions become twelve unit squares at the boids' z, and every
// row of output 2 reads the corner pairs.
TEST(RenderPatch, FlockMatrixBecomesQuadsAndCorners) {
  const std::string out = run(readFile(FLOCK_EXAMPLES_DIR "/render-flock3d.txt"));
  const auto m = matricesOf(out);
  ASSERT_EQ(m.count("f 0"), 1u) << out;
  ASSERT_EQ(m.count("r 0"), 1u) << out;
  ASSERT_EQ(m.count("r 1"), 1u) << out;
  const PrintedMatrix& flock = m.find("f 0")->second;
  const PrintedMatrix& quads = m.find("r 0")->second;
  const PrintedMatrix& corners = m.find("r 1")->second;
  ASSERT_EQ(flock.header, "jit_matrix float32 3 12 1");
  EXPECT_EQ(quads.header, "jit_matrix float32 3 4 12");
  EXPECT_EQ(corners.header, "jit_matrix float32 2 4 12");
  ASSERT_EQ(quads.cells.size(), 48u);
  ASSERT_EQ(corners.cells.size(), 48u);

  // Output 2 leaves before output 1: the outlets fire right to left.
  EXPECT_LT(out.find("r 1: jit_matrix"), out.find("r 0: jit_matrix"));

  const std::vector<std::vector<float>> cornerPairs = {{1, 1}, {1, 0}, {0, 0}, {0, 1}};
  for (int boid = 0; boid < 12; ++boid) {
    const std::vector<float>& p = flock.cells[boid];
    ASSERT_EQ(p.size(), 3u);
    const float x = p[0], y = p[1], z = p[2];
    const std::vector<std::vector<float>> vertices = {{x - 0.5f, y - 0.5f, z},
                                                      {x - 0.5f, y + 0.5f, z},
                                                      {x + 0.5f, y + 0.5f, z},
                                                      {x + 0.5f, y - 0.5f, z}};
    for (int v = 0; v < 4; ++v) {
      const size_t cell = static_cast<size_t>(boid) * 4 + v;
      const std::string coord = std::to_string(v) + "," + std::to_string(boid);
      EXPECT_EQ(quads.coords[cell], coord);
      EXPECT_EQ(quads.cells[cell], vertices[v]) << "boid " << boid << " vertex " << v;
      EXPECT_EQ(corners.coords[cell], coord);
      EXPECT_EQ(corners.cells[cell], cornerPairs[v]) << "boid " << boid << " vertex " << v;
    }
  }
}

// With previous positions and normalize on, each quad is 0.2 wide and 0.5 long around the
// middle of the boid's latest move, in every frame.
TEST(RenderPatch, TrailsFollowEveryFrame) {
  const std::string out = run(readFile(FLOCK_EXAMPLES_DIR "/render-trails.txt"));
  const auto m = matricesOf(out);
  ASSERT_EQ(m.count("f 0"), 3u) << out;
  ASSERT_EQ(m.count("r 0"), 3u);
  auto flockIt = m.equal_range("f 0").first;
  for (auto it = m.equal_range("r 0").first; it != m.equal_range("r 0").second; ++it, ++flockIt) {
    ASSERT_EQ(flockIt->second.header, "jit_matrix float32 6 4 1");
    ASSERT_EQ(it->second.header, "jit_matrix float32 3 4 4");
    for (int boid = 0; boid < 4; ++boid) {
      const std::vector<float>& c = flockIt->second.cells[boid];
      const auto& v = it->second.cells;
      for (int a = 0; a < 3; ++a) {
        // The quad's centre is the middle of the move, within rounding.
        const float centre = (v[boid * 4][a] + v[boid * 4 + 2][a]) * 0.5f;
        EXPECT_NEAR(centre, (c[a] + c[a + 3]) * 0.5f, 1e-5f) << "boid " << boid;
      }
      float length = 0, width = 0;
      for (int a = 0; a < 3; ++a) {
        const float along = v[boid * 4 + 1][a] - v[boid * 4][a];
        const float across = v[boid * 4 + 3][a] - v[boid * 4][a];
        length += along * along;
        width += across * across;
      }
      EXPECT_NEAR(std::sqrt(length), 0.5f, 1e-5f) << "boid " << boid;
      EXPECT_NEAR(std::sqrt(width), 0.2f, 1e-5f) << "boid " << boid;
    }
  }
}

}  // namespace
