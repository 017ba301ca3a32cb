// The comparator of the Windows run: exact lines, the atan2 freedom and nothing beyond it.
#include "compare.hpp"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <string>

#include "params.hpp"

namespace wincompare {
namespace {

// The function of this name in compare.cpp is local to that file, so the tests carry their own.
std::string shortest(double v) {
  char buf[64];
  return std::string(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
}

// A separate overload because the shortest text depends on the type: 63.43495f prints as 63.43495,
// but widened to double it would need more digits.
std::string shortest(float v) {
  char buf[64];
  return std::string(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
}

// Steps towards positive infinity, so a negative r moves closer to zero.
double ulpsAway(double r, int n) {
  for (int i = 0; i < n; ++i) r = std::nextafter(r, std::numeric_limits<double>::infinity());
  return r;
}

// Covers a trailing comment, a repeat prefix, both dimensions, a matrix object and one object that
// is no flock.
constexpr const char* kScript =
    "obj f flock3d 4 2  # a list object\n"
    "obj g flock2d 4 2\n"
    "repeat 1 obj j jit.flock3d @mode 2\n"
    "obj p probe\n";

// A mode-2 list of f with its two angles, and one of g with its one.
std::string list3(const std::string& a1, const std::string& a2) {
  // Four leading fields, seven fixed values and two angles make the 13 fields listAngles expects
  // for dim 3.
  return "f 0: list 0 0.1 0.2 0.3 0.0 0.1 0.2 0.17320508075688773 " + a1 + " " + a2 + "\n";
}
std::string list2(const std::string& a) {
  return "g 0: list 1 0.1 0.2 0.0 0.1 0.1 " + a + "\n";
}

Comparison compare(const std::string& linuxOut, const std::string& windowsOut) {
  return compareOutputs(angleSources(kScript), linuxOut, windowsOut);
}

TEST(AngleSources, FlockObjectsByInstanceName) {
  const auto s = angleSources(kScript);
  ASSERT_EQ(s.size(), 3u);
  EXPECT_FALSE(s.at("f").matrix);
  EXPECT_EQ(s.at("f").dim, 3);
  EXPECT_EQ(s.at("g").dim, 2);
  EXPECT_TRUE(s.at("j").matrix);
  EXPECT_EQ(s.count("p"), 0u);
  EXPECT_TRUE(angleSources("# obj f flock3d\n").empty());
}

TEST(AngleUlps, AcceptsTwoUlpsOfAtan2AndRejectsFarMore) {
  const double k = flock::kRadToDeg;
  for (int i = -1000; i <= 1000; ++i) {
    // The second argument falls from 333 to 33 and stays positive, so the angles sweep both signs
    // without reaching 90 degrees.
    const double r = std::atan2(static_cast<double>(i), 333.0 - std::abs(i) * 0.3);
    // Only i = 0 gives this, and the neighbours of zero are subnormal numbers.
    if (r == 0.0) continue;
    const double deg = r * k;
    for (int n : {1, 2}) {
      EXPECT_LE(angleUlps(deg, ulpsAway(r, n) * k, false), kAngleUlps) << r << " +" << n;
      // The rounded float is held in a double, just as compareLine passes float32 fields on.
      const double f1 = static_cast<float>(deg);
      const double f2 = static_cast<float>(ulpsAway(r, n) * k);
      EXPECT_LE(angleUlps(f1, f2, true), kAngleUlps) << r << " +" << n << " float32";
    }
    // Not 3, because the slack can be worth about 1.1 atan2 ulps and 3 - 1.1 would still pass.
    // Eight stays above the limit even after the rounding of both conversions.
    EXPECT_GT(angleUlps(deg, ulpsAway(r, 8) * k, false), kAngleUlps) << r;
    const float f = static_cast<float>(deg);
    // One float step is absorbed by the slack, so two is the smallest distance that must fail.
    const float f2 = std::nextafter(std::nextafter(f, 1e9f), 1e9f);
    EXPECT_GT(angleUlps(f, f2, true), kAngleUlps) << r << " two float32 ulps";
  }
  EXPECT_EQ(angleUlps(90.0, 90.0, false), 0.0);
  // The two name the same direction, but the comparison is numeric and does not wrap around.
  EXPECT_GT(angleUlps(180.0, -180.0, false), kAngleUlps);
  EXPECT_GT(angleUlps(std::numeric_limits<double>::infinity(), 1e308, false), kAngleUlps);
}

TEST(CompareOutputs, IdenticalOutputs) {
  const std::string out = list3("30.0", "45.0") + "f 1: neighbors 2\n";
  const Comparison c = compare(out, out);
  EXPECT_TRUE(c.same());
  EXPECT_EQ(c.equalLines, 2u);
  // The list line does hold angles, but identical text is accepted before any number is parsed, so
  // none is counted.
  EXPECT_EQ(c.angleValues, 0u);
  EXPECT_EQ(describe(c), "identical (2 lines)");
}

TEST(CompareOutputs, ListAnglesMayDifferWithinTheFreedom) {
  const double r = std::atan2(0.2, 0.1);
  const std::string a = shortest(r * flock::kRadToDeg);
  const std::string b = shortest(ulpsAway(r, 2) * flock::kRadToDeg);
  // Were the texts the same, the lines would match as identical and the freedom would go untested.
  ASSERT_NE(a, b);
  const Comparison c = compare(list3("12.5", a) + list2(a), list3("12.5", b) + list2(b));
  EXPECT_TRUE(c.same()) << describe(c);
  // One differing angle in each line; the 12.5 is the same on both sides and is not counted.
  EXPECT_EQ(c.angleValues, 2u);
  EXPECT_EQ(c.angleLines, 2u);
  EXPECT_LE(c.maxAngleUlps, kAngleUlps);
}

TEST(CompareOutputs, NothingButTheAnglesIsFree) {
  const double r = std::atan2(0.2, 0.1);
  const std::string a = shortest(r * flock::kRadToDeg);
  const std::string b = shortest(ulpsAway(r, 1) * flock::kRadToDeg);
  // The same one-ulp change in a position, in a list of another length, of an object that is
  // no flock, of a list from another outlet, and an angle far beyond the freedom.
  const std::string cases[][2] = {
      {"f 0: list 0 " + a + " 0.2 0.3 0.0 0.1 0.2 0.1 1.0 2.0\n",
       "f 0: list 0 " + b + " 0.2 0.3 0.0 0.1 0.2 0.1 1.0 2.0\n"},
      {"f 0: list 0 0.1 0.2 " + a + "\n", "f 0: list 0 0.1 0.2 " + b + "\n"},
      {"p 0: list 1 0.1 0.2 0.0 0.1 0.1 " + a + "\n",
       "p 0: list 1 0.1 0.2 0.0 0.1 0.1 " + b + "\n"},
      {"g 1: list 1 0.1 0.2 0.0 0.1 0.1 " + a + "\n",
       "g 1: list 1 0.1 0.2 0.0 0.1 0.1 " + b + "\n"},
      {list2("63.43494882292201"), list2("63.4349488229")},
      {list2(a), list2(a + "0")},  // the same number, printed otherwise
  };
  for (const auto& [onLinux, onWindows] : cases) {
    const Comparison c = compare("post: start\n" + onLinux, "post: start\n" + onWindows);
    EXPECT_FALSE(c.same()) << onLinux;
    EXPECT_EQ(c.firstDifference, 2u) << onLinux;
    EXPECT_EQ(c.equalLines, 1u) << onLinux;
  }
}

TEST(CompareOutputs, MatrixAnglesAreTheLastPlanesOfAModeTwoFlockMatrix) {
  const float angle = 63.43495f;
  const std::string a = shortest(angle);
  const std::string b = shortest(std::nextafter(angle, 100.0f));
  // The two leading spaces mark a cell. Seven values here and two added by the callers fill the 9
  // planes, so the last two are the angles.
  const std::string cell = "  0,0: 0.1 0.2 0.3 0.0 0.1 0.2 0.17320508 ";
  const std::string nine = "j 0: jit_matrix float32 9 1 1\n";
  const Comparison free =
      compare(nine + cell + "45.0 " + a + "\n", nine + cell + "45.0 " + b + "\n");
  EXPECT_TRUE(free.same()) << describe(free);
  EXPECT_EQ(free.angleValues, 1u);
  // One float32 step in the printed value, although it counts as 0 in atan2's units once the slack
  // is taken off.
  EXPECT_EQ(free.maxPrintedUlps, 1.0);

  // Cells of a three-plane matrix, and the same cell after a line that ends the matrix.
  const std::string three = "j 0: jit_matrix float32 3 1 1\n";
  // Three planes are not the 9 that dim 3 calls for, so the cells must match as text.
  EXPECT_FALSE(
      compare(three + "  0,0: 0.1 0.2 " + a + "\n", three + "  0,0: 0.1 0.2 " + b + "\n").same());
  // The post line is not indented and clears the layout, so the cell after it has no freedom.
  EXPECT_FALSE(compare(nine + "post: x\n" + cell + "45.0 " + a + "\n",
                       nine + "post: x\n" + cell + "45.0 " + b + "\n")
                   .same());
}

TEST(CompareOutputs, LineEndsAndLengthsMustMatch) {
  const std::string out = "f 1: neighbors 2\nf 1: minspeed 0.15\n";
  const Comparison cr = compare(out, "f 1: neighbors 2\r\nf 1: minspeed 0.15\r\n");
  EXPECT_EQ(cr.firstDifference, 1u);
  const Comparison longer = compare(out, out + "post: more\n");
  EXPECT_EQ(longer.firstDifference, 3u);
  EXPECT_EQ(longer.equalLines, 2u);
  // The last line lacks its newline and gets the marker, which makes it differ although its words
  // agree.
  EXPECT_EQ(compare(out, "f 1: neighbors 2\nf 1: minspeed 0.15").firstDifference, 2u);
  EXPECT_EQ(describe(longer),
            "differ from line 3 (2 of 3 lines equal): Linux \"\", Windows \"post: more\"");
}

// Two draws of one variant in which only the sine of the second can vary, so any difference
// belongs to draw 1.
std::string probe(double sinOfSecond) {
  return formatTrigLine({"flock3d", 0, 0.0, 0.0, 1.0}) + "\n" +
         formatTrigLine({"flock3d", 1, 0.5, sinOfSecond, 0.8775825618903728}) + "\n";
}

TEST(CompareTrig, CountsAndShowsDifferences) {
  EXPECT_TRUE(compareTrig(probe(0.479425538604203), probe(0.479425538604203)).same());

  const TrigComparison c =
      compareTrig(probe(0.479425538604203), probe(std::nextafter(0.479425538604203, 1.0)));
  EXPECT_FALSE(c.same());
  EXPECT_EQ(c.angles.at("flock3d"), 2u);
  EXPECT_EQ(c.sinDiffers.at("flock3d"), 1u);
  EXPECT_EQ(c.cosDiffers.at("flock3d"), 0u);
  // There is no "furthest apart" line, since the largest difference is the example already shown,
  // and no cos part, since its bits agree.
  EXPECT_EQ(describe(c), (std::vector<std::string>{
                             "flock3d: 2 seeding angles, sin differs on 1, cos on 0",
                             "  e.g. draw 1, angle 0.5: sin Linux 0.479425538604203, Windows "
                             "0.47942553860420306 (1 ulp)",
                         }));
}

TEST(CompareTrig, ShowsTheFurthestDifferenceBeyondTheFirstFew) {
  std::string onLinux, onWindows;
  for (uint32_t raw = 0; raw < 5; ++raw) {
    const double angle = raw * 0.25;
    const double cosine = std::cos(angle);
    // Draws 0 to 3 differ by one ulp and draw 4 by far more. The first three fill the examples, so
    // the largest comes after the cap.
    const double apart = raw == 4 ? cosine * (1 + 1e-9) : std::nextafter(cosine, 2.0);
    onLinux += formatTrigLine({"jit.flock2d", raw, angle, std::sin(angle), cosine}) + "\n";
    onWindows += formatTrigLine({"jit.flock2d", raw, angle, std::sin(angle), apart}) + "\n";
  }
  const std::vector<std::string> lines = describe(compareTrig(onLinux, onWindows));
  // One summary, three examples and the furthest difference.
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0], "jit.flock2d: 5 seeding angles, sin differs on 0, cos on 5");
  EXPECT_EQ(lines[3].rfind("  e.g. draw 2,", 0), 0u) << lines[3];
  EXPECT_EQ(lines[4].rfind("  furthest apart: draw 4, angle 1: cos Linux", 0), 0u) << lines[4];
  // A relative change of 1e-9 is millions of ulps, past the 1000 at which ulpsText changes its
  // wording.
  EXPECT_NE(lines[4].find("(relative difference 1e-09)"), std::string::npos) << lines[4];
}

TEST(CompareTrig, ProbesOfOtherAnglesAreNoComparison) {
  const std::string other = formatTrigLine({"flock3d", 0, 0.0, 0.0, 1.0}) + "\n" +
                            formatTrigLine({"flock3d", 2, 0.5, 0.1, 0.2}) + "\n";
  // The second line has draw 2 where the other probe has draw 1, so the samples cannot be paired.
  EXPECT_FALSE(compareTrig(probe(0.1), other).valid);
  EXPECT_FALSE(compareTrig(probe(0.1), "").valid);
}

TEST(TrigLine, RoundTripsEveryBit) {
  const TrigSample s{"jit.flock2d", 65535, 6.283185307179586, -2.4492935982947064e-16, 1.0};
  TrigSample back;
  ASSERT_TRUE(parseTrigLine(formatTrigLine(s), back));
  EXPECT_EQ(back.variant, s.variant);
  EXPECT_EQ(back.raw, s.raw);
  EXPECT_EQ(back.angle, s.angle);
  EXPECT_EQ(back.sin, s.sin);
  EXPECT_EQ(back.cos, s.cos);
  // zz is not hexadecimal, so parsing fails at the angle.
  EXPECT_FALSE(parseTrigLine("flock3d 1 zz 0 0", back));
}

}  // namespace
}  // namespace wincompare
