// The flockhost program itself: options, script sources, exit statuses, the two streams.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace {

struct Result {
  int status;
  std::string out, err;
};

const std::filesystem::path& scratch() {
  static const std::filesystem::path dir = [] {
    auto d = std::filesystem::temp_directory_path() / ("flockhost_cli_" + std::to_string(getpid()));
    std::filesystem::create_directories(d);
    return d;
  }();
  return dir;
}

// The scratch folder goes when the tests end.
struct RemoveScratch : testing::Environment {
  void TearDown() override { std::filesystem::remove_all(scratch()); }
};
const auto* const gRemoveScratch = testing::AddGlobalTestEnvironment(new RemoveScratch);

std::string readAll(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Runs flockhost with ARGS (shell words), feeding STDIN.
Result run(const std::string& args, const std::string& stdinText = "") {
  const auto in = scratch() / "stdin", out = scratch() / "stdout", err = scratch() / "stderr";
  std::ofstream(in) << stdinText;
  const std::string cmd = std::string("'") + FLOCKHOST_PATH + "' " + args + " <'" + in.string() +
                          "' >'" + out.string() + "' 2>'" + err.string() + "'";
  const int raw = std::system(cmd.c_str());
  return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, readAll(out), readAll(err)};
}

std::string writeScript(const std::string& name, const std::string& text) {
  const auto p = scratch() / name;
  std::ofstream(p) << text;
  return "'" + p.string() + "'";
}

TEST(Flockhost, RunsAScriptFileWithThePluginsBesideIt) {
  const Result r = run(writeScript("a.txt", "obj p probe 1 2\np args\n"));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "p 0: args 1 2.0 0\npost: probe: free with args\n");
  EXPECT_EQ(r.err, "");
}

TEST(Flockhost, ReadsTheScriptFromStandardInput) {
  const Result r =
      run("--plugins '" + std::string(FLOCK_PLUGIN_DIR) + "' -", "obj p probe.plain\np none\n");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "p 0: none\npost: probe: free plain\n");
}

TEST(Flockhost, TheSeedStartsTheHostGenerator) {
  const std::string script = "obj j jit.probe\nj rand\n";
  const Result one = run("-", script), zero = run("--seed 0 -", script),
               other = run("--seed 123456789 -", script);
  EXPECT_EQ(one.out, "post: jit.probe: rand 270369 67634689 2647435461\npost: jit.probe: free\n");
  EXPECT_EQ(zero.out, one.out);
  EXPECT_EQ(other.out,
            "post: jit.probe: rand 2714967881 2238813396 1250077441\npost: jit.probe: free\n");
}

TEST(Flockhost, AnotherPluginFolderIsSearchedAlone) {
  const Result r = run("--plugins '" + scratch().string() + "' -", "obj p probe 0 0\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "flockhost: 1: unknown class \"probe\"\n");
}

TEST(Flockhost, AScriptErrorStopsTheRunAfterItsOutput) {
  const Result r = run("-", "obj p probe 0 0\np none\nq none\np none\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "p 0: none\npost: probe: free with args\n");
  EXPECT_EQ(r.err, "flockhost: 3: unknown instance \"q\"\n");
}

TEST(Flockhost, UsageErrorsExitWithTwo) {
  const char* const bad[] = {
      "",    "--seed",   "--seed x -", "--seed -1 -", "--seed 4294967296 -", "--frobnicate -",
      "- -", "--plugins"};
  for (const char* args : bad) {
    const Result r = run(args);
    EXPECT_EQ(r.status, 2) << args;
    EXPECT_NE(r.err.find("usage: flockhost [--plugins DIR] [--seed N] [--quiet] SCRIPT"),
              std::string::npos)
        << args;
    EXPECT_EQ(r.out, "") << args;
  }
  const Result missing = run("'" + (scratch() / "no such file").string() + "'");
  EXPECT_EQ(missing.status, 2);
  EXPECT_EQ(missing.err.rfind("flockhost: cannot read ", 0), 0u);
  const Result help = run("--help");
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out, "usage: flockhost [--plugins DIR] [--seed N] [--quiet] SCRIPT\n");
}

}  // namespace
