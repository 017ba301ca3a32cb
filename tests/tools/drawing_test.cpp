// record and plot: the files they write decode with the libraries that wrote them, have the
// frames and the size asked for, move, and put a boid's ink where the camera puts the boid.
#include "drawing.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "builtins.hpp"
#include "drawing_support.hpp"
#include "flockhost/host.hpp"
#include "flockhost/runner.hpp"
#include "progress.hpp"

namespace {

namespace fs = std::filesystem;
using namespace drawing_test;

Result run(const std::string& script) {
  flockhost::tools::registerBuiltins();
  std::ostringstream out, err;
  const int status = flockhost::runScript(script, {FLOCK_PLUGIN_DIR, 1, true}, out, err);
  return {status, out.str(), err.str()};
}

// The background is what the corners show (nothing is drawn there with the box off).
struct Ink {
  int count = 0;
  double farthest = 0.0;  // from the expected place, in pixels
};

Ink inkAround(const Image& image, double cx, double cy) {
  const Pixel background = image.at(0, 0);
  Ink ink;
  for (int y = 0; y < image.height; ++y) {
    for (int x = 0; x < image.width; ++x) {
      if (image.at(x, y) == background) continue;
      ++ink.count;
      ink.farthest = std::max(ink.farthest, std::hypot(x + 0.5 - cx, y + 0.5 - cy));
    }
  }
  return ink;
}

bool isInk(const Image& image, double x, double y) {
  return image.at(static_cast<int>(x), static_cast<int>(y)) != image.at(0, 0);
}

// ---- record ------------------------------------------------------------------------------

// The spatial chain of the README's main job, small.
std::string spatialChain(const std::string& path, int frames) {
  return "obj f jit.flock3d @number 40 @mode 1 @speed 5\n"
         "obj r kelp.jit.flockrender @scale 0.04 0.15 @normalize 1\n"
         "obj rec record " +
         path +
         " 160 120\n"
         "connect f 0 r 0\nconnect r 0 rec 0\nconnect r 1 rec 1\n"
         "repeat " +
         std::to_string(frames) + " f bang\n";
}

TEST(Record, GifHasTheFramesAndTheSizeAskedAndMoves) {
  const std::string path = file("spatial.gif");
  const Result r = run(spatialChain(path, 12));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "post: record: wrote " + path + " (12 frames, 160 x 120)\n");
  EXPECT_FALSE(fs::exists(path + ".part"));
  const std::vector<Image> frames = readGif(path);
  ASSERT_EQ(frames.size(), 12u);
  for (size_t i = 0; i < frames.size(); ++i) {
    EXPECT_EQ(frames[i].width, 160);
    EXPECT_EQ(frames[i].height, 120);
    EXPECT_GT(inkAround(frames[i], 80, 60).count, 200) << "frame " << i;
    if (i > 0) {
      EXPECT_NE(frames[i].pixels, frames[i - 1].pixels) << "frame " << i;
    }
  }
}

// Orthographic, 100 x 100 pixels, the default box: a margin of 4 pixels, 46 pixels a unit,
// so (x, y) lands on pixel (50 + 46 x, 50 - 46 y).
struct Place {
  double x, y;
  double px() const { return 50.0 + 46.0 * x; }
  double py() const { return 50.0 - 46.0 * y; }
};
const Place kPlaces[] = {{0.5, -0.25}, {-0.8, 0.8}, {0.0, 0.0}, {0.9, -0.9}};

// A set_pos line for each place (with Z, if given, as its third value), each followed by a bang.
std::string placeLines(const std::string& setPos, const std::string& z = "") {
  std::string s;
  for (const Place& p : kPlaces) {
    std::ostringstream line;
    line << setPos << ' ' << p.x << ' ' << p.y << z << "\nf bang\n";
    s += line.str();
  }
  return s;
}

void expectInkAtThePlaces(const std::vector<Image>& frames, double reach) {
  ASSERT_EQ(frames.size(), std::size(kPlaces));
  for (size_t i = 0; i < frames.size(); ++i) {
    const Place& p = kPlaces[i];
    const Ink ink = inkAround(frames[i], p.px(), p.py());
    EXPECT_TRUE(isInk(frames[i], p.px(), p.py())) << "frame " << i;
    EXPECT_GT(ink.count, 4) << "frame " << i;
    EXPECT_LE(ink.farthest, reach) << "frame " << i;
  }
}

// One boid of FLOCK that does not move (speed 0), positions only: record draws an
// axis-aligned quad of 0.1 (4.6 pixels) around it into PATH, 100 x 100 without the box, at
// each place in turn. SETUP goes to the record first; Z is a third coordinate for set_pos.
std::string oneBoid(const std::string& flock, const std::string& path, const std::string& setup,
                    const std::string& z = "") {
  return "obj f " + flock + " @number 1 @speed 0\nobj r kelp.jit.flockrender @scale 0.1 0.1\n" +
         "obj rec record " + path + " 100 100\nrec box 0\n" + setup +
         "connect f 0 r 0\nconnect r 0 rec 0\nconnect r 1 rec 1\n" + placeLines("f set_pos", z);
}

TEST(Record, OneBoidsQuadIsInkedWhereTheBoidIsAndNowhereElse) {
  // The ink reaches at most the quad's corner, 3.3 pixels away, and a pixel of antialiasing.
  const std::string path = file("one.gif");
  const Result r = run(oneBoid("jit.flock2d", path, ""));
  ASSERT_EQ(r.status, 0) << r.err << r.out;
  expectInkAtThePlaces(readGif(path), 4.8);
}

TEST(Record, AnOrthoCameraPutsASpatialBoidWhereItsXAndYAre) {
  const std::string path = file("ortho.gif");
  const Result r = run(oneBoid("jit.flock3d", path, "rec camera ortho\n", " 0.3"));
  ASSERT_EQ(r.status, 0) << r.err << r.out;
  expectInkAtThePlaces(readGif(path), 4.8);
}

TEST(Record, PngIsTheLastFrame) {
  const std::string path = file("last.png");
  const Result r = run(oneBoid("jit.flock2d", path, ""));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "post: record: wrote " + path + " (last of 4 frames, 100 x 100)\n");
  const Image image = readPng(path);
  ASSERT_EQ(image.width, 100);
  ASSERT_EQ(image.height, 100);
  const Place& last = kPlaces[std::size(kPlaces) - 1];
  EXPECT_TRUE(isInk(image, last.px(), last.py()));
  EXPECT_LE(inkAround(image, last.px(), last.py()).farthest, 4.8);
}

TEST(Record, FreeWritesTheFileAtOnce) {
  const std::string path = file("freed.gif");
  const Result r = run(spatialChain(path, 3) + "free rec\nobj p print\np written\n");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "post: record: wrote " + path + " (3 frames, 160 x 120)\nprint: written\n");
  EXPECT_EQ(readGif(path).size(), 3u);
}

// Every refusal is a console line; an object that could not be made is not there.
struct Refusal {
  const char* script;  // PATH stands for a file in the scratch folder
  const char* printed;
};

std::string withPath(std::string text, const std::string& path) {
  for (size_t at; (at = text.find("PATH")) != std::string::npos;) text.replace(at, 4, path);
  return text;
}

TEST(Record, RefusalsAreConsoleErrors) {
  fs::create_directories(scratch() / "folder.gif");
  const Refusal cases[] = {
      {"obj rec record PATH/folder.gif\n",
       "error: record: cannot write \"PATH/folder.gif\": it is a folder\n"},
      {"obj rec record /no/such/folder/x.gif\n",
       "error: record: cannot write \"/no/such/folder/x.gif\": No such file or directory\n"},
      {"obj rec record PATH/x.jpg\n",
       "error: record: FILE must end in .gif or .png: \"PATH/x.jpg\"\n"},
      {"obj rec record PATH\n", "error: record: FILE must end in .gif or .png: \"PATH\"\n"},
      {"obj rec record\n",
       "error: record: expected \"record FILE [WIDTH HEIGHT]\", WIDTH and HEIGHT 16 to 4096\n"},
      {"obj rec record PATH/x.gif 100\n",
       "error: record: expected \"record FILE [WIDTH HEIGHT]\", WIDTH and HEIGHT 16 to 4096\n"},
      {"obj rec record PATH/x.gif 8 100\n",
       "error: record: expected \"record FILE [WIDTH HEIGHT]\", WIDTH and HEIGHT 16 to 4096\n"},
      {"obj rec record PATH/x.gif 100 wide\n",
       "error: record: expected \"record FILE [WIDTH HEIGHT]\", WIDTH and HEIGHT 16 to 4096\n"},
      {"obj rec record 12\n",
       "error: record: expected \"record FILE [WIDTH HEIGHT]\", WIDTH and HEIGHT 16 to 4096\n"},
  };
  for (const Refusal& c : cases) {
    const std::string script = withPath(c.script, scratch().string());
    const Result r = run(script + "rec bang\n");
    EXPECT_EQ(r.out, withPath(c.printed, scratch().string())) << script;
    EXPECT_EQ(r.status, 1) << script;
    EXPECT_EQ(r.err, "flockhost: 2: instance \"rec\" was not made (see line 1)\n") << script;
  }
}

TEST(Record, MessagesItCannotUseAreConsoleErrors) {
  const std::string path = file("messages.gif");
  const Result r =
      run("obj f jit.flock3d @number 5\nobj rec record " + path +
          " 64 64\nconnect f 0 rec 0\nf bang\nrec bang\nrec camera sideways\n"
          "rec camera perspective 1 2 3 4\nrec bounds 1 2 3\nrec bounds 0 1 0 1 0 nan\n"
          "rec box\nrec jit_matrix nothing\n");
  // No frame came, so no file: the run fails, though its script ran to the end.
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "");
  const char* const camera =
      "error: record: expected \"camera auto\", \"camera ortho\" or \"camera perspective "
      "[AZIMUTH [ELEVATION [FOV]]]\"\n";
  const char* const bounds =
      "error: record: expected \"bounds X1 X2 Y1 Y2 [Z1 Z2]\" (finite numbers)\n";
  EXPECT_EQ(r.out,
            "error: record: a frame is a float32 or float64 matrix of 4 x N cells with 3 planes, "
            "not float32, 3 planes, 5 x 1\n"
            "error: record: doesn't understand \"bang\"\n" +
                std::string(camera) + camera + bounds + bounds +
                "error: record: expected \"box 0\" or \"box 1\"\n"
                "error: record: no matrix \"nothing\"\n"
                "error: record: \"" +
                path + "\" not written: no frame came\n");
  EXPECT_FALSE(fs::exists(path));
  EXPECT_FALSE(fs::exists(path + ".part"));
}

TEST(Record, AFileThatIsThereStaysWhenNoFrameCame) {
  const std::string path = file("kept.gif");
  std::ofstream(path) << "before";
  run("obj rec record " + path + "\n");
  std::ifstream in(path);
  std::string text;
  in >> text;
  EXPECT_EQ(text, "before");
}

TEST(Record, CameraAndBoundsChangeThePicture) {
  // The same flock seen four ways: each picture differs from the default one.
  const std::string base =
      "obj f jit.flock3d @number 30 @mode 1\n"
      "obj r kelp.jit.flockrender @scale 0.05 0.2 @normalize 1\n"
      "obj rec record ";
  const std::string chain = " 96 72\nconnect f 0 r 0\nconnect r 0 rec 0\nconnect r 1 rec 1\n";
  const char* const views[] = {"", "rec camera ortho\n", "rec camera perspective 0 60\n",
                               "rec bounds -2 2 -2 2 -2 2\n", "rec box 0\n"};
  std::vector<Image> pictures;
  for (size_t i = 0; i < std::size(views); ++i) {
    const std::string path = file("view" + std::to_string(i) + ".png");
    const Result r = run(base + path + chain + views[i] + "f bang\n");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.find("error"), std::string::npos) << views[i] << r.out;
    pictures.push_back(readPng(path));
    if (i > 0) {
      EXPECT_NE(pictures[i].pixels, pictures[0].pixels) << views[i];
    }
  }
}

// ---- What record and plot share: trail and colour ------------------------------------------

// Two boids of a planar flock held in place by set_pos, drawn by DRAWING (record through the
// render object, or plot) into PATH, 100 x 100 without the box: boid 0 steps 0.2 along x each
// frame from -0.6 to 0.4, boid 1 stays at (-0.5, 0.6). SETUP goes to the drawing first.
std::string twoBoids(const std::string& drawing, const std::string& path,
                     const std::string& setup) {
  const bool quads = drawing == "record";
  std::string s = quads ? "obj f jit.flock2d @number 2 @speed 0\n"
                          "obj r kelp.jit.flockrender @scale 0.1 0.1\n"
                        : "obj f flock2d 2\nf speed 0\n";
  s += "obj d " + drawing + " " + path + " 100 100\nd box 0\n" + setup;
  s += quads ? "connect f 0 r 0\nconnect r 0 d 0\nconnect r 1 d 1\n" : "connect f 0 d 0\n";
  for (int frame = 0; frame < 6; ++frame) {
    const std::string x = std::to_string(-0.6 + 0.2 * frame);
    s += quads ? "f set 0\nf set_pos " + x + " 0\nf set 1\nf set_pos -0.5 0.6\nf bang\n"
               : "f set_pos 0 " + x + " 0\nf set_pos 1 -0.5 0.6\nf bang\n";
  }
  return s;
}

TEST(Drawings, TrailDrawsTheLatestPositionsBehindEachBoid) {
  // In the last frame boid 0 is at x 0.4; x 0 (pixel 50, 50) is two frames behind it.
  for (const char* drawing : {"record", "plot"}) {
    for (const bool trail : {false, true}) {
      const std::string path = file(std::string(drawing) + "-trail.png");
      const Result r = run(twoBoids(drawing, path, trail ? "d trail 5\n" : "d trail 0\n"));
      ASSERT_EQ(r.status, 0) << r.err << r.out;
      const Image image = readPng(path);
      EXPECT_TRUE(isInk(image, 68.4, 50.0)) << drawing;
      EXPECT_EQ(isInk(image, 50.0, 50.0), trail) << drawing << (trail ? " with" : " without");
      EXPECT_EQ(isInk(image, 59.2, 50.0), trail) << drawing << (trail ? " with" : " without");
    }
  }
}

bool warm(Pixel p) {
  return (p >> 16 & 0xFF) > (p & 0xFF);
}

TEST(Drawings, ColourSpeedTellsTheMovingBoidFromTheStillOne) {
  // Colour depth: a planar frame is all one colour. Colour speed: the fastest gold, the still
  // one blue.
  for (const char* drawing : {"record", "plot"}) {
    for (const bool speed : {false, true}) {
      const std::string path = file(std::string(drawing) + "-colour.png");
      const Result r =
          run(twoBoids(drawing, path, speed ? "d colour speed\n" : "d colour depth\n"));
      ASSERT_EQ(r.status, 0) << r.err << r.out;
      EXPECT_EQ(r.out.find("error"), std::string::npos) << r.out;
      const Image image = readPng(path);
      const Pixel moving = image.at(68, 50), still = image.at(27, 22);
      EXPECT_TRUE(warm(moving)) << drawing << std::hex << " " << moving;
      EXPECT_EQ(warm(still), !speed) << drawing << std::hex << " " << still;
    }
  }
}

TEST(Drawings, TrailAndColourRefuseOtherValues) {
  for (const char* drawing : {"record", "plot"}) {
    const std::string path = file(std::string(drawing) + "-refused.gif");
    const Result r = run("obj d " + std::string(drawing) + " " + path +
                         "\nd trail 101\nd trail -1\nd trail\nd colour\nd colour size\n"
                         "d colour 1\n");
    const std::string name = drawing;
    const std::string trail = "error: " + name + ": expected \"trail FRAMES\", 0 to 100\n";
    const std::string colour =
        "error: " + name + ": expected \"colour depth\" or \"colour speed\"\n";
    EXPECT_EQ(r.out, trail + trail + trail + colour + colour + colour + "error: " + name + ": \"" +
                         path + "\" not written: no frame came\n");
  }
}

// ---- plot --------------------------------------------------------------------------------

TEST(Plot, ListFlocksBecomeAGifAFrameABang) {
  const std::string gif = file("list3d.gif"), png = file("list2d.png");
  const Result spatial = run("obj f flock3d 25\nobj p plot " + gif +
                             " 120 90\nconnect f 0 p 0\nf speed 5\nrepeat 7 f bang\n");
  ASSERT_EQ(spatial.status, 0) << spatial.err;
  EXPECT_EQ(spatial.out, "post: plot: wrote " + gif + " (7 frames, 120 x 90)\n");
  const std::vector<Image> frames = readGif(gif);
  ASSERT_EQ(frames.size(), 7u);
  EXPECT_EQ(frames[0].width, 120);
  EXPECT_EQ(frames[0].height, 90);
  for (size_t i = 1; i < frames.size(); ++i) {
    EXPECT_NE(frames[i].pixels, frames[i - 1].pixels);
  }

  const Result planar = run("obj f flock2d 25 2\nobj p plot " + png +
                            "\nconnect f 0 p 0\nf speed 5\nrepeat 3 f bang\n");
  ASSERT_EQ(planar.status, 0) << planar.err;
  EXPECT_EQ(planar.out, "post: plot: wrote " + png + " (last of 3 frames, 480 x 360)\n");
  const Image image = readPng(png);
  EXPECT_EQ(image.width, 480);
  EXPECT_EQ(image.height, 360);
  EXPECT_GT(inkAround(image, 0, 0).count, 25);
}

TEST(Plot, OneBoidsDotIsWhereTheBoidIs) {
  // A dot of radius 1.5 pixels (and a trail that stays on it, the boid not moving).
  const std::string path = file("dot.gif");
  const Result r =
      run("obj f flock2d 1\nobj p plot " + path +
          " 100 100\np box 0\nconnect f 0 p 0\nf speed 0\n" + placeLines("f set_pos 0"));
  ASSERT_EQ(r.status, 0) << r.err << r.out;
  expectInkAtThePlaces(readGif(path), 3.0);
}

TEST(Plot, AFrameEndsWhenAnIndexComesAgainAndAtTheEndOfALine) {
  const std::string path = file("frames.gif");
  flockhost::tools::registerBuiltins();
  std::ostringstream out;
  {
    flockhost::Session session({FLOCK_PLUGIN_DIR, 1, true}, out);
    ASSERT_TRUE(session.line("obj p plot " + path + " 64 64"));
    flockhost::host::Instance* p = flockhost::host::findInstance("p");
    auto list = [&](long index, double x, double y) {
      t_atom a[3];
      atom_setlong(&a[0], index);
      atom_setfloat(&a[1], x);
      atom_setfloat(&a[2], y);
      flockhost::host::send(p, 0, gensym("list"), 3, a);
    };
    // Within one line: 0 1 | 0 1 2 (index 0 again ends the first frame), then the line ends.
    list(0, 0.1, 0.1);
    list(1, 0.2, 0.2);
    list(0, 0.3, 0.3);
    list(1, 0.4, 0.4);
    list(2, 0.5, 0.5);
    ASSERT_TRUE(session.line(""));
    // Two lines, two frames, though no index repeats.
    ASSERT_TRUE(session.line("p list 5 -0.5 -0.5"));
    ASSERT_TRUE(session.line("p list 6 0.5 0.5"));
    ASSERT_TRUE(session.line("p list 7 0.5"));  // too short: refused, no frame
    ASSERT_TRUE(session.line("p trail 200"));
    ASSERT_TRUE(session.line("p dim 1"));
    ASSERT_TRUE(session.line("p frame"));
  }
  EXPECT_EQ(out.str(),
            "error: plot: a boid list is index x y ...\n"
            "error: plot: expected \"trail FRAMES\", 0 to 100\n"
            "error: plot: expected \"dim 0\", \"dim 2\" or \"dim 3\"\n"
            "error: plot: doesn't understand \"frame\"\n"
            "post: plot: wrote " +
                path + " (4 frames, 64 x 64)\n");
  EXPECT_EQ(readGif(path).size(), 4u);
}

TEST(Plot, DimReadsSevenAtomsAsPlanar) {
  // flock2d in mode 2 sends seven atoms, which alone read as a spatial list (index x y z ...):
  // its z would be the previous x. With dim 2 the dot is where x and y say.
  const std::string path = file("dim.png");
  const Result r = run("obj p plot " + path +
                       " 100 100\np box 0\np camera ortho\np dim 2\n"
                       "p list 0 0.5 -0.25 0.9 0.9 0 0\n");
  ASSERT_EQ(r.status, 0) << r.err;
  const Image image = readPng(path);
  EXPECT_TRUE(isInk(image, 73.0, 61.5));
  EXPECT_LE(inkAround(image, 73.0, 61.5).farthest, 3.0);
}

// The total a run's counter shows: the bangs of the instance sent the most, from repeat lines
// and lines of their own, however they are spaced or commented.
TEST(Progress, ScriptFramesAreTheBangsOfTheBusiestInstance) {
  struct Case {
    const char* script;
    long frames;
  } const cases[] = {
      {"obj f jit.flock3d\nobj rec record a.gif\nconnect f 0 rec 0\nrepeat 300 f bang\n", 300},
      {"repeat 10 f bang\nf reset\nf bang\n\trepeat  5\tf bang # more\r\n", 16},
      {"repeat 4 f bang\nrepeat 7 g bang\n@sched f bang\nrepeat 2 @sched f outputmatrix\n", 7},
      {"repeat 300 f dump\nf set_pos 0 1 2 3\nrepeat 2 f bang\n", 2},
      {"# repeat 300 f bang\nf bang # repeat 300 f bang\n", 1},
      {"obj bang flock2d 3\nassist bang outlet 0\nfree bang\nconnect bang 0 p 0\n", 0},
      {"repeat x f bang\nrepeat -3 f bang\nrepeat 3\nf\n", 0},
      {"", 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(flockhost::scriptFrames(c.script), c.frames) << c.script;
  }
}

TEST(Progress, TheCounterTellsTheFrameTheTotalAndTheTimes) {
  struct Case {
    long frame, total;
    double elapsed;
    const char* text;
  } const cases[] = {
      {120, 300, 2.0, "record a.gif: frame 120 of 300, 0:02 elapsed, 0:03 left"},
      {300, 300, 61.4, "record a.gif: frame 300 of 300, 1:01 elapsed, 0:00 left"},
      {1, 10000, 0.4, "record a.gif: frame 1 of 10000, 0:00 elapsed, 1:06:40 left"},
      {50, 0, 3725.0, "record a.gif: frame 50, 1:02:05 elapsed"},
      {301, 300, 9.0, "record a.gif: frame 301, 0:09 elapsed"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(flockhost::tools::progressText("record a.gif", c.frame, c.total, c.elapsed), c.text);
  }
}

}  // namespace
