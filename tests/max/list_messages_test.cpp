// Messages of flock3d and flock2d as a patch sees them: creation arguments, every setter
// reaching its field (read back with "dump"), the count errors, the limits and the assist texts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "flock.hpp"
#include "flockhost/testing.hpp"
#include "script_fixture.hpp"

namespace flocktest {
namespace {

// Runs short patch scripts through runScript and checks the printed lines, with the same tests
// applied to flock3d and flock2d. A script creates one object named f, sends it messages, then
// usually asks for a dump or a bang. Lines starting "f 0: list " carry the boids, lines starting
// "f 1:" carry the parameter dump, and lines starting "error:" carry reports. Expected dumps start
// from defaultDump, which takes the mode and count, and dumpWith swaps in a line that should
// differ. Some tests also lower the host's block limit to make an allocation fail.
class ListMessages : public testing::TestWithParam<ObjectKind> {
 protected:
  const ObjectKind& kind() const { return GetParam(); }
  std::string obj(const std::string& args) const {
    return std::string("obj f ") + kind().cls + " " + args + "\n";
  }
  // The index comes first, then the position; mode 1 adds the previous position, and mode 2 adds
  // the distance and the angles. In mode 2 flock3d gives 1 + 3 + 3 + 1 + 2 = 10 atoms and flock2d
  // gives 1 + 2 + 2 + 1 + 1 = 7.
  int listLength(int mode) const {
    return mode == 0 ? 1 + kind().dim : mode == 1 ? 1 + 2 * kind().dim : 3 * kind().dim + 1;
  }
};

// The mode is the one expected after clamping, so "20 9" is paired with 2 and "20" with the
// default 0.
struct CreationCase {
  const char* args;
  int mode;
};

TEST_P(ListMessages, CreationArgumentsGiveCountAndClampedMode) {
  for (const CreationCase& c : {CreationCase{"20 1", 1}, CreationCase{"20", 0},
                                CreationCase{"20 9", 2}, CreationCase{"20 -4", 0}}) {
    SCOPED_TRACE(c.args);
    const ScriptRun run = runScript(obj(c.args) + "f dump\nf bang\n");
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(linesWith(run, "f 1:"), defaultDump(kind(), c.mode, 20));
    const std::vector<std::string> lists = linesWith(run, "f 0: list ");
    ASSERT_EQ(lists.size(), 20u);
    for (size_t i = 0; i < lists.size(); ++i) {
      // Skipping three tokens drops "f", "0:" and "list", which leaves the boid index as atom 0.
      const std::vector<std::string> atoms = tokens(lists[i], 3);
      ASSERT_EQ(atoms.size(), static_cast<size_t>(listLength(c.mode))) << lists[i];
      EXPECT_EQ(atoms[0], std::to_string(i)) << "index, as an integer atom";
      // A float prints with a point, an exponent, or as inf or nan, so it holds one of these
      // characters. An integer atom such as "3" holds none and would fail.
      for (size_t k = 1; k < atoms.size(); ++k) {
        EXPECT_NE(atoms[k].find_first_of(".ein"), std::string::npos) << "float atom " << k;
      }
    }
  }
}

TEST_P(ListMessages, ModeIsClamped) {
  for (const auto& [message, mode] : std::vector<std::pair<std::string, int>>{
           {"mode 7", 2}, {"mode -1", 0}, {"mode 1", 1}, {"mode 2.9", 2}}) {
    SCOPED_TRACE(message);
    // The object starts in mode 1, so the expected 2 and 0 must come from the message and cannot
    // be the starting mode left in place.
    const ScriptRun run = runScript(obj("4 1") + "f " + message + "\nf dump\n");
    EXPECT_EQ(linesWith(run, "f 1:"), defaultDump(kind(), mode, 4));
  }
}

struct SetterCase {
  std::string message;
  std::string dumped;  // the dump line that changes; all others keep their defaults
};

std::vector<SetterCase> setterCases(const ObjectKind& kind) {
  // Out-of-range values show where setters adjust what they are given: neighbors 9 comes back as 4
  // while -1 is kept, and a minspeed or inertia of 0 becomes 1e-06 while a negative inertia passes
  // through.
  std::vector<SetterCase> cases = {
      {"neighbors 3", "neighbors 3"},   {"neighbors 9", "neighbors 4"},
      {"neighbors -1", "neighbors -1"}, {"number 7", "number 7"},
      {"number -4", "number -4"},       {"mode 1", "mode 1"},
      {"minspeed 0.3", "minspeed 0.3"}, {"minspeed 0", "minspeed 1e-06"},
      {"maxspeed 0.7", "maxspeed 0.7"}, {"center 2", "center 2.0"},
      {"attract 0.5", "attract 0.5"},   {"match 0.6", "match 0.6"},
      {"avoid 0.7", "avoid 0.7"},       {"repel 0.8", "repel 0.8"},
      {"edgedist 0.9", "edgedist 0.9"}, {"speed 1.5", "speed 1.5"},
      {"inertia 0", "inertia 1e-06"},   {"inertia -2", "inertia -2.0"},
      {"accel 0.11", "accel 0.11"},     {"prefdist 0.33", "prefdist 0.33"},
  };
  // The two objects take different value counts and treat a non-number atom differently, so these
  // cases cannot be shared.
  if (kind.dim == 3) {
    cases.push_back({"flyrect 0 1 2 3 4 5", "flyrect 0.0 1.0 2.0 3.0 4.0 5.0"});
    cases.push_back({"attractpt 1 2.5 -3", "attractpt 1.0 2.5 -3.0"});
    // Reading stops at the first atom that is not a number; later values stay as they were.
    cases.push_back({"flyrect 7 8 foo 10 11 12", "flyrect 7.0 8.0 1.0 -1.0 1.0 -1.0"});
    // Reading ends at foo, so the 6 is never used and both y and z keep their default 0.
    cases.push_back({"attractpt 4 foo 6", "attractpt 4.0 0.0 0.0"});
  } else {
    cases.push_back({"flyrect 0 1 2 3", "flyrect 0.0 1.0 2.0 3.0"});
    cases.push_back({"attractpt 1 2.5", "attractpt 1.0 2.5"});
    // An atom that is not a number fills nothing; the next atom fills the next value.
    cases.push_back({"flyrect 7 foo 9 10", "flyrect 7.0 1.0 9.0 10.0"});
    // Here foo is skipped but still uses up the x position, so 2 lands in y.
    cases.push_back({"attractpt foo 2", "attractpt 0.0 2.0"});
  }
  return cases;
}

TEST_P(ListMessages, EveryMessageReachesItsField) {
  for (const SetterCase& c : setterCases(kind())) {
    SCOPED_TRACE(c.message);
    // A new object per case keeps one setter's change out of the next case's dump.
    const ScriptRun run = runScript(obj("4") + "f " + c.message + "\nf dump\n");
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(linesWith(run, "f 1:"), dumpWith(defaultDump(kind(), 0, 4), c.dumped));
    // Adjusted values and non-number atoms inside flyrect or attractpt are accepted silently; only
    // a wrong count of values is reported for those two.
    EXPECT_TRUE(linesWith(run, "error:").empty());
  }
}

TEST_P(ListMessages, WrongValueCountsAreReportedAndChangeNothing) {
  const bool spatial = kind().dim == 3;
  // flyrect takes 6 values in flock3d and 4 in flock2d, attractpt 3 and 2. Some flock2d cases use
  // the count that flock3d accepts, which must still be refused.
  const std::vector<std::pair<std::string, const char*>> cases = {
      {"flyrect 5 6 7", kind().flyrectError},
      {spatial ? "flyrect 1 2 3 4 5 6 7" : "flyrect 5 6 7 8 9 10", kind().flyrectError},
      {"flyrect", kind().flyrectError},
      {spatial ? "attractpt 5 6" : "attractpt 5 6 7", kind().attractptError},
      {spatial ? "attractpt 5 6 7 8" : "attractpt 5", kind().attractptError},
      {"attractpt", kind().attractptError},
  };
  for (const auto& [message, error] : cases) {
    SCOPED_TRACE(message);
    const ScriptRun run = runScript(obj("4") + "f " + message + "\nf dump\n");
    EXPECT_EQ(linesWith(run, "error:"), std::vector<std::string>{error});
    // An untouched dump shows that the count is checked before any value is stored.
    EXPECT_EQ(linesWith(run, "f 1:"), defaultDump(kind(), 0, 4));
  }
}

TEST_P(ListMessages, InitRestoresParametersButKeepsModeAndCount) {
  const std::string spatialBox = kind().dim == 3 ? "f flyrect 0 1 2 3 4 5\nf attractpt 1 2 3\n"
                                                 : "f flyrect 0 1 2 3\nf attractpt 1 2\n";
  const ScriptRun run = runScript(obj("10") +
                                  "f mode 2\nf number 30\nf neighbors 3\nf minspeed 0.4\n"
                                  "f speed 5\nf inertia 0\n" +
                                  spatialBox + "f init\nf dump\n");
  // Mode 2 and count 30 were set by message, not at creation, and both survive init while the
  // other parameters return to their defaults.
  EXPECT_EQ(linesWith(run, "f 1:"), defaultDump(kind(), 2, 30));
}

TEST_P(ListMessages, ResetKeepsParameters) {
  const ScriptRun run = runScript(obj("6 1") + "f neighbors 3\nf speed 5\nf reset\nf dump\n");
  EXPECT_EQ(linesWith(run, "f 1:"),
            dumpWith(dumpWith(defaultDump(kind(), 1, 6), "neighbors 3"), "speed 5.0"));
}

TEST_P(ListMessages, IntegerInletActsAsNumber) {
  // Boid 0 is moved out of the box first, so its position after the count shows the reseeding.
  const std::string away = kind().dim == 3 ? "f set_pos 0 5 5 5\n" : "f set_pos 0 5 5\n";
  for (const char* count : {"12", "12.8", "number 12"}) {
    SCOPED_TRACE(count);
    // Speed 0 is set after the count, so the step made by the bang leaves the new boids where they
    // were seeded. The case 12.8 must give 12 boids, which shows truncation, since rounding would
    // give 13.
    const ScriptRun run = runScript(obj("5 1") + away + "f " + count + "\nf speed 0\nf bang\n");
    const std::vector<std::string> lists = linesWith(run, "f 0: list ");
    ASSERT_EQ(lists.size(), 12u);
    // The whole list can be tested against the box's bound of 1: the index is 0, and mode 1 adds
    // the previous position, which must also be inside.
    for (double v : atomsOf(lists[0])) EXPECT_LE(std::abs(v), 1.0) << lists[0];
  }
}

// A count of 0 or less is kept as given and makes an empty flock, by message or by argument.
TEST_P(ListMessages, EmptyFlockKeepsItsCountSendsNothingAndIgnoresEdits) {
  const std::string edits = kind().dim == 3 ? "f set_pos 0 1 2 3\nf set_dir 0 1 1 1\n"
                                            : "f set_pos 0 1 2\nf set_dir 0 1 1\n";
  const struct {
    const char* args;
    const char* message;
    int number;
  } cases[] = {{"5", "f number 0\n", 0}, {"5", "f number -3\n", -3}, {"-2", "", -2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.args) + " " + c.message);
    // The edits address boid 0 while the flock has none, and must neither fail nor change the
    // count. The dump comes before "number 3", so it still shows the original count, even after
    // reset and init.
    const ScriptRun run = runScript(obj(c.args) + c.message + "f bang\n" + edits +
                                    "f set_speed 0 1\nf set_speedinv 0\nf reset\nf init\n"
                                    "f bang\nf dump\nf number 3\nf bang\n");
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(linesWith(run, "f 1:"), defaultDump(kind(), 0, c.number));
    const std::vector<std::string> lists = linesWith(run, "f 0: list ");
    ASSERT_EQ(lists.size(), 3u) << "only the bang after number 3 sends";
    EXPECT_EQ(tokens(lists[2], 3)[0], "2");
  }
}

TEST_P(ListMessages, CountAboveTheIndexRangeIsLimitedAndReportedEachTime) {
  const std::string limited = std::string("error: ") + kind().cls + ": number limited to 32767";
  const ScriptRun run = runScript(obj("40000") +
                                  "f neighbors 0\nf number 32768\nf 99999999999\n"
                                  "f dump\nf number 32767\n");
  // The three reports are for 40000, 32768 and 99999999999. The last "number 32767" is exactly at
  // the limit and adds none.
  EXPECT_EQ(linesWith(run, "error:"), std::vector<std::string>(3, limited));
  EXPECT_EQ(linesWith(run, "f 1:"), dumpWith(defaultDump(kind(), 0, 32767), "neighbors 0"));
}

// Host blocks above room for `boids` boids are refused while it lives.
class BlockLimit {
 public:
  // The dimension is a template argument, so the byte size is chosen by a branch on kind.dim. The
  // limit is at least 1 byte, and the previous limit is kept for the destructor.
  BlockLimit(const ObjectKind& kind, size_t boids)
      : before_(flockhost::testing::setBlockLimit(std::max<size_t>(
            1, kind.dim == 3 ? flock::arrayBytes<3, flock::ListVariant>(boids)
                             : flock::arrayBytes<2, flock::ListVariant>(boids)))) {}
  // Restoring here also covers a test that leaves early through a failed ASSERT, so the lowered
  // limit does not reach later tests.
  ~BlockLimit() { flockhost::testing::setBlockLimit(before_); }

 private:
  size_t before_;
};

TEST_P(ListMessages, CountThatCannotBeAllocatedLeavesTheFlockAsItWas) {
  const std::string cls = kind().cls;
  const BlockLimit limit(kind(), 10);
  // With room for 10 boids, 20 is refused, 10 just fits and 11 is refused. The bang comes before
  // "number 10", so it must send the 5 boids that the refused request left in place.
  const ScriptRun run =
      runScript(obj("5 1") + "f number 20\nf dump\nf bang\nf number 10\nf 11\nf dump\n");
  EXPECT_EQ(linesWith(run, "error:"),
            (std::vector<std::string>{"error: " + cls + ": could not allocate 20 boids",
                                      "error: " + cls + ": could not allocate 11 boids"}));
  EXPECT_EQ(linesWith(run, "f 1: number"),
            (std::vector<std::string>{"f 1: number 5", "f 1: number 10"}));
  EXPECT_EQ(linesWith(run, "f 0: list ").size(), 5u);
}

TEST_P(ListMessages, FirstCountThatCannotBeAllocatedKeepsTheFirstBoid) {
  const std::string cls = kind().cls;
  const BlockLimit limit(kind(), 3);
  // Creation asks for 5 boids with room for 3. The object still comes into being, with a count of
  // 1 and not 3, and its bang sends that one boid.
  const ScriptRun run = runScript(obj("5") + "f dump\nf bang\n");
  EXPECT_EQ(linesWith(run, "error:"),
            std::vector<std::string>{"error: " + cls + ": could not allocate 5 boids"});
  EXPECT_EQ(linesWith(run, "f 1: number"), std::vector<std::string>{"f 1: number 1"});
  EXPECT_EQ(linesWith(run, "f 0: list ").size(), 1u);
}

TEST_P(ListMessages, AssistTexts) {
  const ScriptRun run = runScript(obj("4") +
                                  "assist f inlet 0\nassist f outlet 0\nassist f outlet 1\n"
                                  "assist f outlet 2\nassist f inlet 1\n");
  EXPECT_EQ(run.lines, (std::vector<std::string>{
                           "f assist inlet 0: bangs & parameter messages",
                           "f assist outlet 0: boids data (xyz...)",
                           "f assist outlet 1: parameter dump",
                           "f assist outlet 2:",
                           "f assist inlet 1:",
                       }));
}

// The host checks declared numeric arguments before a handler runs; messages without
// arguments ignore any they get.
TEST_P(ListMessages, MessagesAreRegisteredWithTheirArgumentTypes) {
  const std::string cls = kind().cls;
  const ScriptRun run = runScript(obj("4") +
                                  "f neighbors foo\nf number foo\nf minspeed foo\n"
                                  "f prefdist foo\nf reset 1 2\nf dump 7\n");
  // Rebuilds the host's full error text, since the comparison below is exact. It fits messages
  // that declare one numeric argument and were sent foo.
  const auto refused = [&cls](const std::string& selector) {
    return "error: " + cls + ": bad arguments for message \"" + selector +
           "\": \"foo\" is not a number (" + selector + " takes one number)";
  };
  EXPECT_EQ(linesWith(run, "error:"),
            (std::vector<std::string>{refused("neighbors"), refused("number"), refused("minspeed"),
                                      refused("prefdist")}));
  // The dump appears although "dump 7" carried an extra argument, and its default values show that
  // the four refused messages stored nothing.
  EXPECT_EQ(linesWith(run, "f 1:"), defaultDump(kind(), 0, 4));
}

// Both objects run through each test above, so a new test must hold for either dimension or branch
// on kind().dim.
INSTANTIATE_TEST_SUITE_P(Objects, ListMessages, testing::Values(kFlock3d, kFlock2d), printName);

}  // namespace
}  // namespace flocktest
