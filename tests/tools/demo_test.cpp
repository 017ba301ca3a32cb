// scripts/demo.sh with its options, run on this build's flockhost (FLOCK_DEMO_BUILD): the clip
// has the frames and size asked for; a bad value is refused before anything is built.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "drawing_support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace drawing_test;

// Runs the script through the shell and gathers its exit status and both output streams. ARGS is
// pasted in without quotes, so the shell splits it into words: one string can carry several
// options, but a path in it must hold no space or shell character. The redirections that follow
// are not arguments, so a trailing "--frames" really reaches the script without a value.
Result demo(const std::string& args) {
  const fs::path out = scratch() / "stdout", err = scratch() / "stderr";
  const std::string cmd = "FLOCK_DEMO_BUILD='" + std::string(FLOCK_BUILD_DIR) + "' '" +
                          FLOCK_SOURCE_DIR + "/scripts/demo.sh' " + args + " >'" + out.string() +
                          "' 2>'" + err.string() + "'";
  const int raw = std::system(cmd.c_str());
  // The raw wait status is decoded first, as an exit with 2 would otherwise not read as 2; -1
  // stands for a shell that did not exit normally and matches no expected status.
  return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, readAll(out), readAll(err)};
}

// Takes the top left pixel as the background and counts each pixel that differs from it.
int inked(const Image& image) {
  int n = 0;
  for (const Pixel p : image.pixels) n += p != image.at(0, 0);
  return n;
}

// The cases without --size pin the default sizes, 480 x 360 for the first and 360 x 360 for
// flock2d; the last gives its options as --name=value.
TEST(Demo, EveryObjectWithTheFramesAndSizeAsked) {
  struct Case {
    const char* args;
    const char* drawing;
    size_t frames;
    int width, height;
  } const cases[] = {
      {"--frames 3", "record", 3, 480, 360},
      {"--object jit.flock2d --frames 2 --size 64x48", "record", 2, 64, 48},
      {"--object flock3d --boids 20 --frames 4 --size 100x80", "plot", 4, 100, 80},
      {"--object flock2d --frames 5", "plot", 5, 360, 360},
      {"--object=flock2d --boids=10 --frames=2 --size=64x48", "plot", 2, 64, 48},
  };
  for (const Case& c : cases) {
    const std::string path = (scratch() / "clip.gif").string();
    const Result r = demo(std::string(c.args) + " " + path);
    ASSERT_EQ(r.status, 0) << c.args << r.err;
    // Searching back from position 0 can only match at the start, so this line must open the
    // output, while the demo's own line may come anywhere.
    EXPECT_EQ(r.out.rfind("post: " + std::string(c.drawing) + ": wrote " + path, 0), 0u)
        << c.args << r.out;
    EXPECT_NE(r.out.find("demo: wrote " + path + " in "), std::string::npos) << r.out;
    const std::vector<Image> frames = readGif(path);
    // Must stop the test on a mismatch, since frames[0] is read next.
    ASSERT_EQ(frames.size(), c.frames) << c.args;
    EXPECT_EQ(frames[0].width, c.width) << c.args;
    EXPECT_EQ(frames[0].height, c.height) << c.args;
  }
}

TEST(Demo, TheBoidsOptionSetsTheFlocksSize) {
  // More boids, more ink (beyond the box's outline, which every picture has).
  for (const char* object : {"jit.flock3d", "flock2d"}) {
    // From 0, the one-boid picture needs more than 200 inked pixels, and each later one over 200
    // more than the last: after 700, at least 901.
    int previous = 0;
    for (const char* boids : {"1", "30", "400"}) {
      const std::string path = (scratch() / "boids.png").string();
      const Result r = demo(std::string("--object ") + object + " --frames 1 --size 200x200 " +
                            "--boids " + boids + " " + path);
      ASSERT_EQ(r.status, 0) << r.err;
      const int ink = inked(readPng(path));
      EXPECT_GT(ink, previous + 200) << object << " with " << boids << " boids";
      previous = ink;
    }
  }
}

TEST(Demo, AClipThatIsNotWrittenFailsTheDemo) {
  const Result r = demo("--frames 2 /nonexistent/clip.gif");
  // A run that fails gives 1, unlike the 2 of a refused option.
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("error: record: cannot write \"/nonexistent/clip.gif\""), std::string::npos)
      << r.out;
  EXPECT_NE(r.err.find("demo: flockhost failed (above), so /nonexistent/clip.gif was not written"),
            std::string::npos)
      << r.err;
}

// An option with no value and one with an empty value ("--frames=") have different reasons.
TEST(Demo, BadValuesAreRefusedWithTheirReason) {
  struct Case {
    const char* args;
    const char* reason;
  } const cases[] = {
      {"--object jit.flock4d",
       "--object is jit.flock3d, jit.flock2d, flock3d or flock2d, not \"jit.flock4d\""},
      {"--boids 0", "--boids needs a whole number from 1 to 32767, not \"0\""},
      {"--boids 40000", "--boids needs a whole number from 1 to 32767, not \"40000\""},
      {"--boids many", "--boids needs a whole number from 1 to 32767, not \"many\""},
      {"--frames -5", "--frames needs a whole number from 1 to 10000, not \"-5\""},
      {"--frames", "--frames needs a value"},
      {"--size 480", "--size needs WIDTHxHEIGHT, each side 16 to 4096 pixels, not \"480\""},
      {"--size 8x360", "--size needs WIDTHxHEIGHT, each side 16 to 4096 pixels, not \"8x360\""},
      {"--speed 3", "unknown option \"--speed\""},
      {"--boids=0", "--boids needs a whole number from 1 to 32767, not \"0\""},
      {"--frames=", "--frames needs a whole number from 1 to 10000, not \"\""},
      {"--speed=3", "unknown option \"--speed=3\""},
      {"--help=1", "unknown option \"--help=1\""},
      {"/tmp/a.jpg", "OUT must end in .gif or .png: \"/tmp/a.jpg\""},
      {"a.gif b.gif", "only one OUT"},
  };
  for (const Case& c : cases) {
    const Result r = demo(c.args);
    EXPECT_EQ(r.status, 2) << c.args;
    // Compares the whole of standard error, so any extra line fails the case.
    EXPECT_EQ(r.err, "demo: " + std::string(c.reason) +
                         "\ndemo: scripts/demo.sh --help lists the options\n")
        << c.args;
  }
  // Help that was asked for goes to standard output with status 0.
  const Result help = demo("--help");
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out.rfind(
                "usage: scripts/demo.sh [--object jit.flock3d|jit.flock2d|flock3d|flock2d]", 0),
            0u);
}

}  // namespace
