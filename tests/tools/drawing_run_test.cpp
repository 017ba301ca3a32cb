// The flockhost program with a drawing: a file that could not be written fails the run, and
// a signal or a closed standard output ends it with the clip complete and no part file left.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "drawing_support.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace drawing_test;

std::string writeScript(const std::string& text) {
  static int n = 0;
  const std::string path = file("script" + std::to_string(++n) + ".txt");
  std::ofstream(path) << text;
  return path;
}

// flockhost running a script in the background, its standard output and error on pipes
// (or /dev/null when not wanted).
struct Program {
  pid_t pid = -1;
  int out = -1, err = -1;

  Program(const std::vector<std::string>& args, bool wantOut, bool wantErr) {
    int outPipe[2] = {-1, -1}, errPipe[2] = {-1, -1};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    auto route = [&](bool wanted, int(&p)[2], int fd) {
      if (wanted && pipe(p) == 0) {
        posix_spawn_file_actions_adddup2(&actions, p[1], fd);
        posix_spawn_file_actions_addclose(&actions, p[0]);
        posix_spawn_file_actions_addclose(&actions, p[1]);
      } else {
        posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", O_WRONLY, 0);
      }
    };
    route(wantOut, outPipe, 1);
    route(wantErr, errPipe, 2);
    std::vector<char*> argv;
    std::string program = FLOCKHOST_PATH;
    argv.push_back(program.data());
    std::vector<std::string> copies = args;
    for (std::string& a : copies) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid, FLOCKHOST_PATH, &actions, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    for (int* p : {outPipe, errPipe}) {
      if (p[1] >= 0) close(p[1]);
    }
    out = outPipe[0];
    err = errPipe[0];
  }

  ~Program() {
    for (int fd : {out, err}) {
      if (fd >= 0) close(fd);
    }
  }

  // Reads FD until TEXT has come (true) or the stream ends (false).
  static bool readUntil(int fd, const std::string& text, std::string& seen) {
    char buffer[4096];
    while (seen.find(text) == std::string::npos) {
      const ssize_t n = read(fd, buffer, sizeof buffer);
      if (n <= 0) return false;
      seen.append(buffer, static_cast<size_t>(n));
    }
    return true;
  }

  static std::string readAll(int fd) {
    std::string all;
    readUntil(fd, std::string(1, '\0'), all);
    return all;
  }

  // The raw wait status.
  int wait() {
    int status = 0;
    waitpid(pid, &status, 0);
    return status;
  }
};

struct Finished {
  int status;  // the exit status, or -1 when a signal ended the program
  std::string out;
};

Finished runToEnd(const std::string& script) {
  Program p({"--quiet", writeScript(script)}, true, false);
  std::string out = Program::readAll(p.out);
  const int raw = p.wait();
  return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, out};
}

// The main job's chain, small, for FRAMES frames into PATH.
std::string chain(const std::string& path, long frames) {
  return "obj f jit.flock3d @number 40 @mode 1 @speed 5\n"
         "obj r kelp.jit.flockrender @scale 0.04 0.15 @normalize 1\n"
         "obj rec record " +
         path + " 96 72\nconnect f 0 r 0\nconnect r 0 rec 0\nconnect r 1 rec 1\nrepeat " +
         std::to_string(frames) + " f bang\n";
}

TEST(DrawingRun, AFileNotWrittenFailsTheRunAfterItsErrorLine) {
  struct Case {
    std::string script, printed;
  } const cases[] = {
      {"obj rec record /nonexistent/a.gif\n",
       "error: record: cannot write \"/nonexistent/a.gif\": No such file or directory\n"},
      {"obj p plot /nonexistent/a.png\n",
       "error: plot: cannot write \"/nonexistent/a.png\": No such file or directory\n"},
      {"obj rec record " + file("none.gif") + "\n",
       "error: record: \"" + file("none.gif") + "\" not written: no frame came\n"},
      {"obj rec record " + file("x.gif") + " 8 8\n",
       "error: record: expected \"record FILE [WIDTH HEIGHT]\", WIDTH and HEIGHT 16 to 4096\n"},
  };
  for (const Case& c : cases) {
    const Finished r = runToEnd(c.script);
    EXPECT_EQ(r.status, 1) << c.script;
    EXPECT_EQ(r.out, c.printed) << c.script;
  }
  const Finished written = runToEnd(chain(file("ok.gif"), 2));
  EXPECT_EQ(written.status, 0) << written.out;
}

TEST(DrawingRun, AFullDeviceFailsTheRunAndLeavesTheOldFile) {
  // The part file is the full device: every write the clip makes fails with ENOSPC.
  const std::string path = file("full.gif");
  std::ofstream(path) << "an older clip";
  fs::create_symlink("/dev/full", path + ".part");
  const Finished r = runToEnd(chain(path, 30));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "error: record: cannot write \"" + path +
                       "\": No space left on device\n"
                       "error: record: \"" +
                       path + "\" not written: No space left on device\n");
  std::ifstream in(path);
  std::string kept;
  std::getline(in, kept);
  EXPECT_EQ(kept, "an older clip");
  EXPECT_FALSE(fs::exists(fs::symlink_status(path + ".part")));
}

// A real small file system, filled by the clip: a tmpfs of 16 KiB mounted in a mount namespace
// of the test's own, so that nothing outside it sees the mount. Needs root and unshare.
TEST(DrawingRun, AFullFileSystemFailsTheRun) {
  if (geteuid() != 0 || std::system("unshare -m true 2>/dev/null") != 0) {
    GTEST_SKIP() << "no mount namespace here (needs root and unshare)";
  }
  const fs::path mount = scratch() / "small";
  fs::create_directories(mount);
  const std::string script = writeScript(chain("clip.gif", 1000));
  const std::string out = file("tmpfs.out");
  const std::string cmd = "unshare -m sh -c 'mount -t tmpfs -o size=16k tmpfs " + mount.string() +
                          " && cd " + mount.string() + " && " + FLOCKHOST_PATH + " --quiet " +
                          script + "; echo status $?; ls -A' >" + out + " 2>/dev/null";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  std::ifstream in(out);
  std::ostringstream printed;
  printed << in.rdbuf();
  // The status, then what the file system held afterwards: nothing.
  EXPECT_EQ(printed.str(),
            "error: record: cannot write \"clip.gif\": No space left on device\n"
            "error: record: \"clip.gif\" not written: No space left on device\n"
            "status 1\n");
}

// Ctrl-C or a kill while frames come: the clip holds the frames drawn, and the signal ends
// the program.
TEST(DrawingRun, ASignalFinishesTheClipFromItsFrames) {
  for (const int signal : {SIGINT, SIGTERM}) {
    const std::string path = file("signal" + std::to_string(signal) + ".gif");
    Program p({"--quiet", writeScript(chain(path, 1000000))}, false, true);
    std::string progress;
    ASSERT_TRUE(Program::readUntil(p.err, ": frame 100\n", progress)) << progress;
    kill(p.pid, signal);
    const std::string rest = Program::readAll(p.err);
    const int raw = p.wait();
    ASSERT_TRUE(WIFSIGNALED(raw)) << raw;
    EXPECT_EQ(WTERMSIG(raw), signal);
    EXPECT_NE(rest.find("flockhost: stopped by SIG"), std::string::npos) << rest;
    EXPECT_FALSE(fs::exists(path + ".part"));
    const std::vector<Image> frames = readGif(path);
    EXPECT_GE(frames.size(), 100u);
    EXPECT_LT(frames.size(), 1000000u);
  }
}

// flockhost ... | head -2: the reader goes away while the matrices print.
TEST(DrawingRun, AClosedStandardOutputFinishesTheClip) {
  const std::string path = file("pipe.gif");
  Program p({writeScript(chain(path, 1000000))}, true, false);
  std::string lines;
  ASSERT_TRUE(Program::readUntil(p.out, "\n  1,0:", lines));
  close(p.out);
  p.out = -1;
  const int raw = p.wait();
  ASSERT_TRUE(WIFSIGNALED(raw)) << raw;
  EXPECT_EQ(WTERMSIG(raw), SIGPIPE);
  EXPECT_FALSE(fs::exists(path + ".part"));
  const std::vector<Image> frames = readGif(path);
  EXPECT_GE(frames.size(), 1u);
  EXPECT_LT(frames.size(), 1000000u);
}

}  // namespace
