// The flockhost program with a drawing: a file that could not be written fails the run, and
// a signal or a closed standard output ends it with the clip complete and no part file left.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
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

  // ERR_TO, when given, becomes the standard error in place of a pipe (a terminal's side).
  Program(const std::vector<std::string>& args, bool wantOut, bool wantErr, int errTo = -1) {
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
    if (errTo >= 0) {
      posix_spawn_file_actions_adddup2(&actions, errTo, 2);
    } else {
      route(wantErr, errPipe, 2);
    }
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
  Program p({"--quiet", "--strict", writeScript(script)}, true, false);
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

// flockhost paints on as many lanes as it has processors: on one, or on all, the clip is the
// same to the byte. The affinity is the test thread's, which the program inherits.
TEST(DrawingRun, OneProcessorOrAllWriteTheSameClip) {
  cpu_set_t all;
  ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
  if (CPU_COUNT(&all) < 2) GTEST_SKIP() << "one processor only";
  cpu_set_t one;
  CPU_ZERO(&one);
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &all)) {
      CPU_SET(cpu, &one);
      break;
    }
  }
  const std::string scripts[] = {
      "obj f flock2d 3000\nobj p plot PATH 200 150\np trail 12\np colour speed\n"
      "connect f 0 p 0\nf speed 5\nrepeat 15 f bang\n",
      "obj f jit.flock3d @number 400 @mode 1 @speed 5\n"
      "obj r kelp.jit.flockrender @scale 0.04 0.15 @normalize 1\n"
      "obj rec record PATH 200 150\nrec trail 4\nrec colour speed\n"
      "connect f 0 r 0\nconnect r 0 rec 0\nconnect r 1 rec 1\nrepeat 15 f bang\n",
  };
  int n = 0;
  for (const std::string& script : scripts) {
    std::string clips[2];
    for (int processors = 0; processors < 2; ++processors) {
      const std::string path = file("lanes" + std::to_string(++n) + ".gif");
      std::string text = script;
      text.replace(text.find("PATH"), 4, path);
      ASSERT_EQ(sched_setaffinity(0, sizeof one, processors == 0 ? &one : &all), 0);
      const Finished r = runToEnd(text);
      sched_setaffinity(0, sizeof all, &all);
      ASSERT_EQ(r.status, 0) << r.out;
      clips[processors] = readAll(path);
    }
    EXPECT_FALSE(clips[0].empty());
    EXPECT_TRUE(clips[0] == clips[1]) << script;
  }
}

// Waits until the file at PATH holds BYTES or more; false after a minute.
bool waitForBytes(const std::string& path, std::uintmax_t bytes) {
  for (int i = 0; i < 12000; ++i) {
    std::error_code ec;
    const std::uintmax_t size = fs::file_size(path, ec);
    if (!ec && size >= bytes) return true;
    usleep(5000);
  }
  return false;
}

// Ctrl-C, a kill or a closed terminal while frames come: the clip holds the frames drawn,
// and the signal ends the program (the shell's status 128 + the signal).
TEST(DrawingRun, ASignalFinishesTheClipFromItsFrames) {
  struct Case {
    int signal;
    const char* name;
  } const cases[] = {{SIGINT, "SIGINT"}, {SIGTERM, "SIGTERM"}, {SIGHUP, "SIGHUP"}};
  for (const Case& c : cases) {
    const std::string path = file(std::string("signal-") + c.name + ".gif");
    Program p({"--quiet", writeScript(chain(path, 1000000))}, false, true);
    // Frames well past the first have reached the part file.
    ASSERT_TRUE(waitForBytes(path + ".part", 32768)) << c.name;
    kill(p.pid, c.signal);
    const std::string rest = Program::readAll(p.err);
    const int raw = p.wait();
    ASSERT_TRUE(WIFSIGNALED(raw)) << c.name << " " << raw;
    EXPECT_EQ(WTERMSIG(raw), c.signal);
    EXPECT_NE(rest.find(std::string("flockhost: stopped by ") + c.name + "\n"), std::string::npos)
        << rest;
    EXPECT_FALSE(fs::exists(path + ".part")) << c.name;
    const std::vector<Image> frames = readGif(path);
    EXPECT_GE(frames.size(), 2u) << c.name;
    EXPECT_LT(frames.size(), 1000000u) << c.name;
  }
}

// ulimit -f: the write that passes the limit fails (EFBIG) rather than the signal ending the
// run, so the run fails as on a full disk and leaves nothing behind.
TEST(DrawingRun, AFileSizeLimitIsAWriteError) {
  const fs::path folder = scratch() / "limited";
  fs::create_directories(folder);
  const std::string script = writeScript(chain("clip.gif", 1000));
  const std::string out = file("limited.out");
  // 16 blocks of 512 bytes (dash's unit; 1024 in bash): a few frames.
  const std::string cmd = "(cd " + folder.string() + " && (ulimit -f 16 && exec " + FLOCKHOST_PATH +
                          " --quiet " + script + "); echo status $?) >" + out +
                          " 2>/dev/null && ls -A " + folder.string() + " >" + out + ".ls";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  std::ostringstream printed, listed;
  printed << std::ifstream(out).rdbuf();
  listed << std::ifstream(out + ".ls").rdbuf();
  EXPECT_EQ(printed.str(),
            "error: record: cannot write \"clip.gif\": File too large\n"
            "error: record: \"clip.gif\" not written: File too large\n"
            "status 1\n");
  EXPECT_EQ(listed.str(), "");
}

// On a terminal the counter is one line redrawn, toward the total of the script's bangs
// (a repeat line and lines of their own), ended by a line feed before the file is written.
TEST(DrawingRun, OnATerminalTheCounterIsOneLineWithTheTotal) {
  const int terminal = posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(terminal, 0);
  ASSERT_EQ(grantpt(terminal), 0);
  ASSERT_EQ(unlockpt(terminal), 0);
  const int side = open(ptsname(terminal), O_RDWR | O_NOCTTY);
  ASSERT_GE(side, 0);
  const std::string path = file("terminal.gif");
  std::string shown;
  {
    Program p({"--quiet", writeScript(chain(path, 3) + "f bang\nf bang\n")}, false, false, side);
    close(side);
    Program::readUntil(terminal, "\n", shown);
    EXPECT_TRUE(WIFEXITED(p.wait()));
  }
  close(terminal);
  EXPECT_TRUE(std::regex_match(shown, std::regex("(\rrecord \\S+terminal\\.gif: frame [1-5] of 5, "
                                                 "\\d:\\d\\d elapsed, \\d:\\d\\d left *)*"
                                                 "\rrecord \\S+: frame 5 of 5, \\d:\\d\\d elapsed, "
                                                 "0:00 left\r?\n")))
      << shown;
}

// In a log the counter is a line every few seconds: a short clip adds none.
TEST(DrawingRun, OffATerminalAShortClipPrintsNoCounter) {
  const std::string path = file("log.gif");
  Program p({"--quiet", writeScript(chain(path, 150))}, false, true);
  const std::string err = Program::readAll(p.err);
  const int raw = p.wait();
  ASSERT_TRUE(WIFEXITED(raw));
  EXPECT_EQ(WEXITSTATUS(raw), 0);
  EXPECT_EQ(err, "");
  EXPECT_EQ(readGif(path).size(), 150u);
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
