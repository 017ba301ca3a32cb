// What flock3d and flock2d send on a bang: lists per mode, the motion columns of mode 2, the
// per-boid edits as they show in the next step, the flight box in the seeding, and messages
// that come back into the object while it is still sending.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "script_fixture.hpp"

namespace flocktest {
namespace {

constexpr double kRadToDeg = 57.29577951308232;

class ListOutput : public testing::TestWithParam<ObjectKind> {
 protected:
  const ObjectKind& kind() const { return GetParam(); }
  bool spatial() const { return kind().dim == 3; }
  std::string obj(const std::string& args) const {
    return std::string("obj f ") + kind().cls + " " + args + "\n";
  }
  // The list of boid `index` among the lists of one run.
  std::vector<double> listOf(const ScriptRun& run, int index, size_t nth = 0) const {
    size_t seen = 0;
    for (const std::string& line : linesWith(run, "f 0: list ")) {
      const std::vector<double> atoms = atomsOf(line);
      if (static_cast<int>(atoms[0]) == index && seen++ == nth) return atoms;
    }
    ADD_FAILURE() << "no list " << nth << " for boid " << index;
    return {};
  }
};

// Every boid steers by its own heading alone: no neighbours and no steering weights.
const char* kOwnHeadingOnly =
    "f neighbors 0\nf center 0\nf attract 0\nf match 0\nf avoid 0\nf repel 0\n";

TEST_P(ListOutput, ModeTwoColumnsDescribeTheMove) {
  const ScriptRun run = runScript(obj("20 2") + "repeat 3 f bang\n");
  const std::vector<std::string> lists = linesWith(run, "f 0: list ");
  ASSERT_EQ(lists.size(), 60u);
  const int d = kind().dim;
  for (const std::string& line : lists) {
    const std::vector<double> a = atomsOf(line);
    ASSERT_EQ(a.size(), static_cast<size_t>(3 * d + 1));
    double delta[3] = {0, 0, 0};
    double lengthSq = 0.0;
    for (int k = 0; k < d; ++k) {
      delta[k] = a[1 + k] - a[1 + d + k];
      lengthSq = lengthSq + delta[k] * delta[k];
    }
    EXPECT_EQ(a[1 + 2 * d], std::sqrt(lengthSq)) << line;
    if (spatial()) {
      EXPECT_EQ(a[8], std::atan2(delta[2], delta[0]) * kRadToDeg) << line;
      EXPECT_EQ(a[9], std::atan2(delta[1], delta[0]) * kRadToDeg) << line;
    } else {
      EXPECT_EQ(a[6], std::atan2(delta[1], delta[0]) * kRadToDeg) << line;
    }
  }
}

struct MoveCase {
  const char* dir3;
  const char* dir2;
  double angleXZ;  // flock3d position 8
  double angleXY;  // flock3d position 9, flock2d position 6
};

TEST_P(ListOutput, AxisMovesGiveTheirAngles) {
  for (const MoveCase& c :
       {MoveCase{"0 0 1", nullptr, 90.0, 0.0}, MoveCase{"-1 0 0", "-1 0", 180.0, 180.0},
        MoveCase{"0 1 0", "0 1", 0.0, 90.0}, MoveCase{"1 0 0", "1 0", 0.0, 0.0}}) {
    const char* dir = spatial() ? c.dir3 : c.dir2;
    if (dir == nullptr) continue;
    SCOPED_TRACE(dir);
    const ScriptRun run = runScript(obj("1 2") + kOwnHeadingOnly +
                                    (spatial() ? "f set_pos 0 0 0 0\n" : "f set_pos 0 0 0\n") +
                                    "f set_dir 0 " + dir + "\nf bang\n");
    const std::vector<double> a = listOf(run, 0);
    ASSERT_FALSE(a.empty());
    const int d = kind().dim;
    EXPECT_GT(a[1 + 2 * d], 0.0);
    if (spatial()) {
      EXPECT_EQ(a[8], c.angleXZ);
      EXPECT_EQ(a[9], c.angleXY);
    } else {
      EXPECT_EQ(a[6], c.angleXY);
    }
  }
}

TEST_P(ListOutput, NoMoveGivesZeroDistanceAndAngles) {
  const ScriptRun run = runScript(obj("4 2") + "f speed 0\nf bang\n");
  for (const std::string& line : linesWith(run, "f 0: list ")) {
    const std::vector<std::string> atoms = tokens(line, 3);
    const std::vector<std::string> tail(atoms.end() - kind().dim, atoms.end());
    EXPECT_EQ(tail, std::vector<std::string>(kind().dim, "0.0")) << line;
  }
}

// A boid that moves along +x from the origin by exactly its speed: the speed clamp is wide,
// accel 100 makes each neighbour's factor 1, inertia 1 keeps the heading (1, 0[, 0]) exact, and
// "speed 100" moves by the whole boidSpeed. Its new x is then the speed after the clamp:
// the boid's own speed rounded to single precision, or 1e-06 (minspeed) for anything below.
std::string speedProbe(bool spatial) {
  return std::string("f neighbors 1\nf accel 100\nf minspeed 0\nf maxspeed 10\nf speed 100\n") +
         "f inertia 1\nf center 0\nf attract 0\nf match 0\nf avoid 0\nf repel 0\n" +
         (spatial ? "f set_pos 2 0 0 0\nf set_dir 2 1 0 0\n"
                  : "f set_pos 2 0 0\nf set_dir 2 1 0\n");
}

TEST_P(ListOutput, SpeedEditsShowInTheNextMove) {
  const double seeded = static_cast<double>(static_cast<float>(0.2));
  const std::vector<std::pair<std::string, double>> cases = {
      {"f set_speed 2 0.5\n", 0.5},
      {"f set_speed 2 0.5\nf set_speedinv 2\n", 1e-06},
      {"f set_speed 2 0.5\nf set_speedinv 2\nf set_speedinv 2\n", 0.5},
      {"f set_speed 2 foo\n", 1e-06},  // a symbol gives the speed 0
      {"f set_speed 2\n", seeded},     // no speed: nothing changes
      {"f set_speed foo 0.5\n", seeded},
      {"f set_speed 2.9 0.5\n", 0.5},  // a float index is truncated
  };
  for (const auto& [edit, x] : cases) {
    SCOPED_TRACE(edit);
    const ScriptRun run = runScript(obj("5 2") + speedProbe(spatial()) + edit + "f bang\n");
    const std::vector<double> a = listOf(run, 2);
    ASSERT_FALSE(a.empty());
    EXPECT_EQ(a[1], x);
    EXPECT_EQ(a[2], 0.0);
  }
}

// With "speed 0" no boid moves, so a list shows the boid where the edits left it.
struct PosCase {
  std::string edits;
  int boid;
  std::vector<double> pos;
};

std::vector<PosCase> posCases(bool spatial) {
  if (spatial) {
    return {
        {"f set_pos 50 1 2 3\n", 9, {1, 2, 3}},
        {"f set_pos -3 1 2 3\n", 0, {1, 2, 3}},
        {"f set_pos 3.9 1 2 3\n", 3, {1, 2, 3}},
        {"f set_pos 3 1 2 3 4 5\n", 3, {1, 2, 3}},
        {"f set_pos 3 0.5 0.5 0.5\nf set_pos\n", 3, {0.5, 0.5, 0.5}},
        {"f set_pos 3 0.5 0.5 0.5\nf set_pos 3\n", 3, {0.5, 0.5, 0.5}},
        {"f set_pos 3 0.5 0.5 0.5\nf set_pos foo 1 2 3\n", 3, {0.5, 0.5, 0.5}},
        {"f set_pos 3 0.5 0.5 0.5\nf set_pos 3 foo 1 2\n", 3, {0.5, 0.5, 0.5}},
        {"f set_pos 3 0.5 0.5 0.5\nf set_pos 3 1\n", 3, {1, 0.5, 0.5}},
        {"f set_pos 3 0.5 0.5 0.5\nf set_pos 3 1 foo 2\n", 3, {1, 0.5, 0.5}},
    };
  }
  return {
      {"f set_pos 50 1 2\n", 9, {1, 2}},
      {"f set_pos -3 1 2\n", 0, {1, 2}},
      {"f set_pos 3.9 1 2\n", 3, {1, 2}},
      {"f set_pos 3 1 2 3 4\n", 3, {1, 2}},
      {"f set_pos 3 0.5 0.5\nf set_pos\n", 3, {0.5, 0.5}},
      {"f set_pos 3 0.5 0.5\nf set_pos 3\n", 3, {0.5, 0.5}},
      {"f set_pos 3 0.5 0.5\nf set_pos foo 1 2\n", 3, {0.5, 0.5}},
      {"f set_pos 3 0.5 0.5\nf set_pos 3 foo 1\n", 3, {0.5, 0.5}},
      {"f set_pos 3 0.5 0.5\nf set_pos 3 1\n", 3, {1, 0.5}},
      {"f set_pos 3 0.5 0.5\nf set_pos 3 1 foo\n", 3, {1, 0.5}},
  };
}

TEST_P(ListOutput, SetPosPlacesTheClampedBoid) {
  for (const PosCase& c : posCases(spatial())) {
    SCOPED_TRACE(c.edits);
    const ScriptRun run = runScript(obj("10 1") + "f speed 0\n" + c.edits + "f bang\n");
    ASSERT_EQ(run.status, 0) << run.err;
    const std::vector<double> a = listOf(run, c.boid);
    ASSERT_FALSE(a.empty());
    std::vector<double> expected = {static_cast<double>(c.boid)};
    for (int pass = 0; pass < 2; ++pass)
      expected.insert(expected.end(), c.pos.begin(), c.pos.end());
    EXPECT_EQ(a, expected) << "pos, then prevPos";
    // No other boid took the values.
    for (const std::string& line : linesWith(run, "f 0: list ")) {
      const std::vector<double> other = atomsOf(line);
      if (static_cast<int>(other[0]) == c.boid) continue;
      EXPECT_NE(std::vector<double>(other.begin() + 1, other.begin() + 1 + kind().dim), c.pos)
          << line;
    }
  }
}

TEST_P(ListOutput, SetDirSteersTheNextMove) {
  // Own heading only, inertia 1, minspeed 1 and "speed 100": a boid at the origin moves by its
  // normalised heading.
  const std::string probe = std::string(kOwnHeadingOnly) +
                            "f inertia 1\nf minspeed 1\nf maxspeed 10\nf speed 100\n" +
                            (spatial() ? "f set_pos 3 0 0 0\n" : "f set_pos 3 0 0\n");
  const std::string axis = spatial() ? "f set_dir 3 0 0 2\n" : "f set_dir 3 0 2\n";
  const std::vector<double> along =
      spatial() ? std::vector<double>{0, 0, 1} : std::vector<double>{0, 1};
  for (const std::string& more :
       {std::string(), std::string("f set_dir 3\n"), std::string("f set_dir 3 foo 1 1\n")}) {
    SCOPED_TRACE(more);
    const ScriptRun run = runScript(obj("5 0") + probe + axis + more + "f bang\n");
    const std::vector<double> a = listOf(run, 3);
    ASSERT_FALSE(a.empty());
    EXPECT_EQ(std::vector<double>(a.begin() + 1, a.end()), along);
  }
  // Only x given: the other components keep their values, so the heading turns halfway.
  const ScriptRun run = runScript(obj("5 0") + probe + axis + "f set_dir 3 2\nf bang\n");
  const std::vector<double> a = listOf(run, 3);
  ASSERT_FALSE(a.empty());
  EXPECT_GT(a[1], 0.0);
  EXPECT_EQ(a[1], a[kind().dim]);
}

TEST_P(ListOutput, SeedingFillsTheBoxInMessageOrder) {
  // Message order left, top, right, bottom[, front, back].
  const std::string box = spatial() ? "f flyrect 0 10 1 11 20 21\n" : "f flyrect 0 10 1 11\n";
  const ScriptRun run = runScript(obj("30") + box + "f reset\nf speed 0\nf bang\n");
  const std::vector<std::string> lists = linesWith(run, "f 0: list ");
  ASSERT_EQ(lists.size(), 30u);
  const double low[3] = {0, 10, 20};
  for (const std::string& line : lists) {
    const std::vector<double> a = atomsOf(line);
    for (int k = 0; k < kind().dim; ++k) {
      EXPECT_GE(a[1 + k], low[k]) << line;
      EXPECT_LE(a[1 + k], low[k] + 1) << line;
    }
  }
}

// ---- Messages sent back into the object while it sends -----------------------------------

std::string replyPatch(const std::string& answer) {
  return "obj r test.reply " + answer + "\nconnect f 0 r 0\nconnect r 0 f 0\n";
}

TEST_P(ListOutput, AnswerEmptyingTheFlockStopsTheListsOnTheMainThread) {
  const ScriptRun run = runScript(obj("5") + replyPatch("number 0") + "f bang\nf dump\n");
  ASSERT_EQ(run.status, 0) << run.err;
  ASSERT_EQ(linesWith(run, "f 0: list ").size(), 1u);
  EXPECT_EQ(linesWith(run, "r 0:"), std::vector<std::string>{"r 0: number 0"});
  EXPECT_EQ(linesWith(run, "f 1: number"), std::vector<std::string>{"f 1: number 0"});
}

TEST_P(ListOutput, AnswerFromTheSchedulerThreadTakesEffectAfterTheLine) {
  const ScriptRun run = runScript(obj("5") + replyPatch("number 0") + "@sched f bang\nf dump\n");
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(linesWith(run, "f 0: list ").size(), 5u);
  EXPECT_EQ(linesWith(run, "r 0:").size(), 5u);
  EXPECT_EQ(linesWith(run, "f 1: number"), std::vector<std::string>{"f 1: number 0"});
}

TEST_P(ListOutput, CountAndModeAreReadAgainForEveryBoid) {
  // Shrinking stops the lists at the new count; growing moves the array and goes on to the
  // new count; a new mode changes the layout from the next list on.
  for (const auto& [answer, count] :
       std::vector<std::pair<std::string, size_t>>{{"number 3", 3}, {"number 40", 40}}) {
    SCOPED_TRACE(answer);
    const ScriptRun run = runScript(obj("5") + replyPatch(answer) + "f bang\n");
    EXPECT_EQ(linesWith(run, "f 0: list ").size(), count);
  }
  const ScriptRun run = runScript(obj("5") + replyPatch("mode 2") + "f bang\n");
  const std::vector<std::string> lists = linesWith(run, "f 0: list ");
  ASSERT_EQ(lists.size(), 5u);
  EXPECT_EQ(tokens(lists[0], 3).size(), static_cast<size_t>(1 + kind().dim));
  for (size_t i = 1; i < lists.size(); ++i) {
    EXPECT_EQ(tokens(lists[i], 3).size(), static_cast<size_t>(3 * kind().dim + 1));
  }
}

TEST_P(ListOutput, DumpPatchedIntoItsOwnInlet) {
  for (const char* dump : {"f dump\n", "@sched f dump\n"}) {
    SCOPED_TRACE(dump);
    const ScriptRun run = runScript(obj("6 1") + "connect f 1 f 0\n" + dump + "f bang\n");
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(linesWith(run, "f 1:"), defaultDump(kind(), 1, 6));
    EXPECT_TRUE(linesWith(run, "error:").empty());
    EXPECT_EQ(linesWith(run, "f 0: list ").size(), 6u);
  }
}

INSTANTIATE_TEST_SUITE_P(Objects, ListOutput, testing::Values(kFlock3d, kFlock2d), printName);

}  // namespace
}  // namespace flocktest
