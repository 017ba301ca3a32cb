// [flockview] in real Pd: the dots and quads it holds, read back from its data structure, sit
// where the boids of the matrices, lists and arrays it was fed are (clamped at the frame); a list
// flock that shrinks leaves no stale dots; a matrix it cannot draw gets a console line.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "pd_support.hpp"

namespace flockpdtest {
namespace {

constexpr float kFrame = 240;  // the frame's side in pixels
constexpr float kHalfDot = 2;  // a dot's square stays whole inside the frame

// A patch written record by record; add() gives the box's number for its cords.
class PatchText {
 public:
  int add(const std::string& record) {
    body_ += record + ";\n";
    return count_++;
  }
  void connect(int from, int outlet, int to, int inlet) {
    cords_ += "#X connect " + std::to_string(from) + " " + std::to_string(outlet) + " " +
              std::to_string(to) + " " + std::to_string(inlet) + ";\n";
  }
  std::string text() const { return "#N canvas 0 0 800 600 12;\n" + body_ + cords_; }

 private:
  std::string body_, cords_;
  int count_ = 0;
};

// A [flockview ARGS ID] fed by receiver fvtest-ID. Receiver fvdump-ID LABEL prints, through
// [fullprint ID], what the view holds: "LABEL box bx1 by1 bx2 by2 dv qv", "LABEL dots N",
// "LABEL quads N", then each array field ("LABEL x ...", "LABEL x0 ...").
void addView(PatchText& p, const std::string& id, const std::string& args) {
  const int in = p.add("#X obj 10 10 r fvtest-" + id);
  const int view = p.add("#X obj 10 40 flockview " + args + " " + id);
  p.connect(in, 0, view, 0);
  const int dump = p.add("#X obj 300 10 r fvdump-" + id);
  const int order = p.add("#X obj 300 40 t b a");
  const int label = p.add("#X obj 300 400 list prepend");
  const int trim = p.add("#X obj 300 430 list trim");
  const int out = p.add("#X obj 300 460 fullprint " + id);
  p.connect(dump, 0, order, 0);
  p.connect(order, 1, label, 1);
  p.connect(label, 0, trim, 0);
  p.connect(trim, 0, out, 0);
  const int traverse = p.add("#X msg 300 70 traverse pd-" + id + "-data \\, next");
  const int pointer = p.add("#X obj 300 100 pointer");
  p.connect(order, 0, traverse, 0);
  p.connect(traverse, 0, pointer, 0);
  const std::vector<std::pair<std::string, std::string>> fields = {
      {"dots", "x"},   {"dots", "y"},   {"quads", "x0"}, {"quads", "y0"}, {"quads", "x1"},
      {"quads", "y1"}, {"quads", "x2"}, {"quads", "y2"}, {"quads", "x3"}, {"quads", "y3"}};
  std::string fan = "#X obj 300 130 t";
  for (size_t i = 0; i < fields.size() + 3; ++i) fan += " p";
  const int each = p.add(fan);
  p.connect(pointer, 0, each, 0);
  int outlet = 0;
  const int get = p.add("#X obj 300 160 get " + id + "-view bx1 by1 bx2 by2 dv qv");
  const int pack = p.add("#X obj 300 190 pack f f f f f f");
  const int named = p.add("#X obj 300 220 list prepend box");
  p.connect(each, outlet++, get, 0);
  for (int k = 0; k < 6; ++k) p.connect(get, k, pack, k);
  p.connect(pack, 0, named, 0);
  p.connect(named, 0, label, 0);
  for (const char* array : {"dots", "quads"}) {
    const int size = p.add("#X obj 300 250 getsize " + id + "-view " + array);
    const int sized = p.add(std::string("#X obj 300 280 list prepend ") + array);
    p.connect(each, outlet++, size, 0);
    p.connect(size, 0, sized, 0);
    p.connect(sized, 0, label, 0);
  }
  for (const auto& [array, field] : fields) {
    const std::string element = id + (array == "dots" ? "-dot " : "-quad ");
    const int t = p.add("#X obj 500 250 t b p");
    const int values =
        p.add("#X obj 500 280 array get -s " + id + "-view " + array + " -f " + element + field);
    const int fieldName = p.add("#X obj 500 310 list prepend " + field);
    p.connect(each, outlet++, t, 0);
    p.connect(t, 1, values, 2);
    p.connect(t, 0, values, 0);
    p.connect(values, 0, fieldName, 0);
    p.connect(fieldName, 0, label, 0);
  }
}

// Runs a patch of views (ID, ARGS) whose loadbang sends SCRIPT, a message box's text
// ("\\; fvtest-ID matrix ... \\; fvdump-ID LABEL ..."), then quits. Each view's abstraction is a
// copy of the package's with its $0 names taken from the view's fifth argument, ID, so that the
// patch can reach its data; two views that shared a name would disturb each other here too.
RunResult runViews(const std::vector<std::pair<std::string, std::string>>& views,
                   const std::string& script, const std::string& stem,
                   const std::vector<std::string>& extra = {}) {
  std::string dir = (flocktest::scratch() / (stem + "XXXXXX")).string();
  if (!mkdtemp(dir.data())) return {};
  dir += "/";
  const std::string view = readAll(std::string(FLOCK_PD_DIR) + "/flockview.pd");
  EXPECT_NE(view.find("\\$0-data"), std::string::npos);
  EXPECT_EQ(view.find("\\$5"), std::string::npos);
  writeFile(dir + "flockview.pd", replaceAll(view, "\\$0", "\\$5"));
  PatchText p;
  for (const auto& [id, args] : views) addView(p, id, args);
  for (const std::string& record : extra) p.add(record);
  const int load = p.add("#X obj 10 500 loadbang");
  const int run = p.add("#X msg 10 530 " + script + " \\; pd quit");
  p.connect(load, 0, run, 0);
  writeFile(dir + "views.pd", p.text());
  return runPd(dir + "views.pd");
}

// What a view printed under LABEL: field name to its values.
std::map<std::string, std::vector<float>> held(const Streams& got, const std::string& id,
                                               const std::string& label) {
  std::map<std::string, std::vector<float>> fields;
  const auto it = got.find(id);
  if (it == got.end()) return fields;
  for (const Message& m : it->second) {
    if (m.selector != label || m.symbols.empty() || m.symbols[0].empty()) continue;
    fields[m.symbols[0]] = std::vector<float>(m.numbers.begin() + 1, m.numbers.end());
  }
  return fields;
}

struct Point {
  float x, y;
};

struct Case {
  const char* name;
  const char* args;    // the view's box arguments
  float box[4];        // the flight box in force at the end: XMIN XMAX YMIN YMAX
  const char* script;  // messages to fvtest-ID, "@" standing for the ID
  const char* late;    // more, sent once every view has had its script
  bool quads;          // a quad per four points, else a dot per point
  std::vector<Point> points;
};

const float kFar = 1e6f;  // beyond any frame

// Boids at the box's corners, inside, and far out (clamped), from every source.
const std::vector<Case> kCases = {
    {"matrix with 3 columns",
     "-1 1 -1 1",
     {-1, 1, -1, 1},
     "\\; fvtest-@ matrix 4 3 -1 -1 0.3 1 1 -0.2 0.5 -0.25 0 5 -7 0.9",
     "",
     false,
     {{-1, -1}, {1, 1}, {0.5f, -0.25f}, {kFar, -kFar}}},
    {"matrix with 9 columns in a wide box",
     "-2 2 -1 1",
     {-2, 2, -1, 1},
     "\\; fvtest-@ matrix 2 9 -2 1 0 9 9 9 9 9 9 1.5 -0.5 0 9 9 9 9 9 9",
     "",
     false,
     {{-2, 1}, {1.5f, -0.5f}}},
    {"matrix with 2 columns, then a new box",
     "-1 1 -1 1",
     {-4, 4, -2, 2},
     "\\; fvtest-@ matrix 3 2 0 0 -4 -2 3 1.5",
     "\\; fvtest-@ box 4 -4 2 -2",
     false,
     {{0, 0}, {-4, -2}, {3, 1.5f}}},
    {"lists in mode 2 (index first), then the next frame's first",
     "-1 1 -1 1",
     {-1, 1, -1, 1},
     "\\; fvtest-@ 0 0.25 0.75 0.5 0 0 0 0 0 0 \\; fvtest-@ 1 -0.5 -1 0 0 0 0 0 0 0 "
     "\\; fvtest-@ 2 9 -9 0 0 0 0 0 0 0 \\; fvtest-@ 3 -9 9 0 0 0 0 0 0 0",
     "\\; fvtest-@ 0 0.25 0.75 0.5 0 0 0 0 0 0",
     false,
     {{0.25f, 0.75f}, {-0.5f, -1}, {kFar, -kFar}, {-kFar, kFar}}},
    {"lists in mode 0, the second list flying with the first",
     "-1 1 -1 1",
     {-1, 1, -1, 1},
     "\\; fvtest-@ 0 0.5 -0.5 0",
     "\\; fvtest-@ 1 -0.5 0.5 0",
     false,
     {{0.5f, -0.5f}, {-0.5f, 0.5f}}},
    {"lists, then a new box once the other lists have flown",
     "-1 1 -1 1",
     {-2, 2, -2, 2},
     "\\; fvtest-@ 0 0.5 -0.5 \\; fvtest-@ 1 -1.5 1.5 \\; fvtest-@ 2 1 3",
     "\\; fvtest-@ box -2 2 -2 2",
     false,
     {{0.5f, -0.5f}, {-1.5f, 1.5f}, {1, 3}}},
    {"arrays and a bang",
     "-1 1 -1 1",
     {-1, 1, -1, 1},
     "\\; fvtest-ax resize 3 \\; fvtest-ax 0 0.1 -0.7 1 \\; fvtest-ay resize 4 "
     "\\; fvtest-ay 0 0.2 0.9 -1 5 \\; fvtest-@ arrays fvtest-ax fvtest-ay \\; fvtest-@ bang",
     "",
     false,
     {{0.1f, 0.2f}, {-0.7f, 0.9f}, {1, -1}}},
    {"render geometry (12 columns)",
     "-1 1 -1 1",
     {-1, 1, -1, 1},
     "\\; fvtest-@ matrix 2 12 -1 -1 0 1 -1 0 1 1 0 -1 1 0 0 0 7 0.5 0 7 0.5 0.5 7 8 8 7",
     "",
     true,
     {{-1, -1}, {1, -1}, {1, 1}, {-1, 1}, {0, 0}, {0.5f, 0}, {0.5f, 0.5f}, {kFar, kFar}}},
    {"quadarrays and a bang (four elements a quad)",
     "-1 1 -1 1",
     {-1, 1, -1, 1},
     "\\; fvtest-qx resize 5 \\; fvtest-qx 0 0 0.5 0.5 0 3 \\; fvtest-qy resize 5 "
     "\\; fvtest-qy 0 0 0 0.5 0.5 3 \\; fvtest-@ quadarrays fvtest-qx fvtest-qy "
     "\\; fvtest-@ bang",
     "",
     true,
     {{0, 0}, {0.5f, 0}, {0.5f, 0.5f}, {0, 0.5f}}},
};

// Where a point of the flight box must be drawn: at the same place relative to the box's
// rectangle as it is relative to the box, clamped so that its mark stays inside the frame.
float pixel(float v, float low, float high, float pxLow, float pxHigh, float inset) {
  const float p = pxLow + (v - low) / (high - low) * (pxHigh - pxLow);
  return std::clamp(p, inset, kFrame - inset);
}

TEST(Flockview, DrawsEachSourceWhereItsBoidsAre) {
  // Every case in a view of its own, all in one patch.
  std::vector<std::pair<std::string, std::string>> views;
  std::string script;
  for (size_t i = 0; i < kCases.size(); ++i) {
    const std::string id = std::to_string(7001 + i);
    views.emplace_back(id, kCases[i].args);
    script += " " + replaceAll(kCases[i].script, "@", id);
  }
  for (size_t i = 0; i < kCases.size(); ++i) {
    script += " " + replaceAll(kCases[i].late, "@", std::to_string(7001 + i));
  }
  for (size_t i = 0; i < kCases.size(); ++i) {
    script += " \\; fvdump-" + std::to_string(7001 + i) + " end";
  }
  const RunResult pd =
      runViews(views, script, "views",
               {"#X obj 600 10 array define fvtest-ax", "#X obj 600 40 array define fvtest-ay",
                "#X obj 600 70 array define fvtest-qx", "#X obj 600 100 array define fvtest-qy"});
  ASSERT_TRUE(pd.ok) << pd.output.substr(0, 3000);
  const Streams got = parsePd(pd.output);
  for (size_t i = 0; i < kCases.size(); ++i) {
    const Case& c = kCases[i];
    SCOPED_TRACE(c.name);
    const auto view = held(got, std::to_string(7001 + i), "end");
    ASSERT_EQ(view.count("box"), 1u) << pd.output.substr(0, 3000);
    const std::vector<float>& box = view.at("box");
    ASSERT_EQ(box.size(), 6u);
    const float bx1 = box[0], by1 = box[1], bx2 = box[2], by2 = box[3];
    const auto [xmin, xmax, ymin, ymax] = c.box;
    // The box's rectangle: centred, y up, at one scale on both axes, with room around it.
    EXPECT_NEAR((bx1 + bx2) / 2, kFrame / 2, 1e-3);
    EXPECT_NEAR((by1 + by2) / 2, kFrame / 2, 1e-3);
    EXPECT_LT(bx1, bx2);
    EXPECT_LT(by1, by2);
    EXPECT_NEAR((bx2 - bx1) / (by2 - by1), (xmax - xmin) / (ymax - ymin), 1e-4);
    const float side = std::max(bx2 - bx1, by2 - by1);
    EXPECT_GT(side, kFrame / 3);
    EXPECT_LT(side, kFrame / 2);

    const size_t n = c.points.size();
    EXPECT_EQ(box[4], c.quads ? 0.f : 1.f) << "dots shown";
    EXPECT_EQ(box[5], c.quads ? 1.f : 0.f) << "quads shown";
    const std::string array = c.quads ? "quads" : "dots";
    ASSERT_EQ(view.count(array), 1u);
    EXPECT_EQ(view.at(array), std::vector<float>{static_cast<float>(c.quads ? n / 4 : n)});
    const float inset = c.quads ? 0 : kHalfDot;
    for (size_t j = 0; j < n; ++j) {
      const std::string fx = c.quads ? "x" + std::to_string(j % 4) : "x";
      const std::string fy = c.quads ? "y" + std::to_string(j % 4) : "y";
      const size_t at = c.quads ? j / 4 : j;
      ASSERT_EQ(view.count(fx), 1u);
      ASSERT_GT(view.at(fx).size(), at) << fx;
      EXPECT_NEAR(view.at(fx)[at], pixel(c.points[j].x, xmin, xmax, bx1, bx2, inset), 1e-3)
          << "point " << j;
      EXPECT_NEAR(view.at(fy)[at], pixel(c.points[j].y, ymin, ymax, by1, by2, inset), 1e-3)
          << "point " << j;
    }
  }
  for (const char* bad : {"error", "warning"}) {
    EXPECT_EQ(pd.output.find(bad), std::string::npos) << pd.output.substr(0, 3000);
  }
}

TEST(Flockview, AShrinkingListFlockLeavesNoStaleDots) {
  // Frames of five, then three boids: the dots follow at the frame after, when index 0 comes.
  std::string script = "\\; fvdump-7001 start";
  for (int i = 0; i < 5; ++i) script += " \\; fvtest-7001 " + std::to_string(i) + " 0.5 0.5 0.5";
  script += " \\; fvdump-7001 five";
  for (int i = 0; i < 3; ++i) script += " \\; fvtest-7001 " + std::to_string(i) + " -0.5 -0.5 0";
  script += " \\; fvdump-7001 three \\; fvtest-7001 0 -0.5 -0.5 0 \\; fvdump-7001 next";
  script += " \\; fvtest-7001 clear \\; fvdump-7001 cleared";
  const RunResult pd = runViews({{"7001", "-1 1 -1 1"}}, script, "shrink");
  ASSERT_TRUE(pd.ok) << pd.output.substr(0, 3000);
  EXPECT_EQ(pd.output.find("error"), std::string::npos) << pd.output.substr(0, 3000);
  const Streams got = parsePd(pd.output);
  struct Stage {
    const char* label;
    float shown, dots;
  };
  for (const Stage& s : {Stage{"start", 0, 1}, Stage{"five", 1, 5}, Stage{"three", 1, 5},
                         Stage{"next", 1, 3}, Stage{"cleared", 0, 1}}) {
    SCOPED_TRACE(s.label);
    const auto view = held(got, "7001", s.label);
    ASSERT_EQ(view.count("box"), 1u) << pd.output.substr(0, 3000);
    EXPECT_EQ(view.at("box").at(4), s.shown);  // an empty view keeps one dot, hidden
    EXPECT_EQ(view.at("dots"), std::vector<float>{s.dots});
  }
  // The three dots left are the last frame's, all at -0.5 -0.5 (the first frame's at 0.5 0.5).
  const auto next = held(got, "7001", "next");
  ASSERT_EQ(next.at("x").size(), 3u);
  for (const char* axis : {"x", "y"}) {
    for (const float v : next.at(axis)) EXPECT_EQ(v, next.at(axis)[0]) << axis;
    EXPECT_LT(next.at(axis)[0], kFrame / 2) << axis;
  }
}

TEST(Flockview, AMatrixItCannotDrawGetsAConsoleLineAndLeavesTheDots) {
  const RunResult pd = runViews(
      {{"7001", "-1 1 -1 1"}},
      "\\; fvtest-7001 matrix 2 2 0 0 0.5 0.5 \\; fvtest-7001 matrix 2 5 1 2 3 4 5 6 7 8 9 10 "
      "\\; fvtest-7001 matrix 2 3 1 2 3 \\; fvtest-7001 box 1 2 \\; fvdump-7001 end",
      "badcols");
  ASSERT_TRUE(pd.ok) << pd.output;
  for (const char* line :
       {"flockview: matrix 2 5: wants 2 3 4 6 or 9 columns (a flock) or 12 (quads)\n",
        "flockview: matrix 2 3 needs 6 numbers (got 3)\n",
        "flockview: box needs four numbers: XMIN XMAX YMIN YMAX\n"}) {
    EXPECT_NE(pd.output.find(line), std::string::npos) << line << "in:\n" << pd.output;
  }
  const auto view = held(parsePd(pd.output), "7001", "end");
  ASSERT_EQ(view.count("x"), 1u) << pd.output;
  EXPECT_EQ(view.at("dots"), std::vector<float>{2});
  EXPECT_EQ(view.at("x")[0], kFrame / 2);
  EXPECT_EQ(view.at("box").at(4), 1.f);
}

TEST(FlockviewHelp, OpensWithoutAWordOnTheConsole) {
  // Opened from another patch, as Pd's Help opens it, run for a second of logical time.
  std::string dir = (flocktest::scratch() / "viewhelpXXXXXX").string();
  ASSERT_TRUE(mkdtemp(dir.data()));
  const std::string patch =
      "#N canvas 0 0 400 300 12;\n#X obj 20 20 loadbang;\n"
      "#X msg 20 50 \\; pd open flockview-help.pd " FLOCK_PD_DIR
      ";\n"
      "#X obj 200 50 delay 1000;\n#X msg 200 80 \\; pd-flockview-help.pd vis 0 \\; pd quit;\n"
      "#X connect 0 0 1 0;\n#X connect 0 0 2 0;\n#X connect 2 0 3 0;\n";
  writeFile(dir + "/open.pd", patch);
  const RunResult pd = runPd(dir + "/open.pd");
  EXPECT_TRUE(pd.ok) << pd.output;
  for (const char* bad : {"error", "couldn't create", "warning", "flockview:"}) {
    EXPECT_EQ(pd.output.find(bad), std::string::npos) << bad << " in:\n" << pd.output;
  }
}

}  // namespace
}  // namespace flockpdtest
