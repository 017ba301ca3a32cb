// The flockhost program itself: options, script sources, exit statuses, the two streams.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "scratch.hpp"

namespace {

using flocktest::readAll;
using flocktest::Result;
using flocktest::scratch;

// TEXT between two QUOTE characters. Appended piece by piece: GCC 12 at -O3 warns falsely
// (-Wrestrict) on "'" + s + "'".
std::string between(char quote, const std::string& text) {
  // The text goes in unescaped, so where the result is a shell word it must not contain the quote
  // character itself.
  std::string quoted(1, quote);
  quoted += text;
  quoted += quote;
  return quoted;
}

// Single quotes keep the shell from splitting the path at spaces or expanding it, so the result
// can stand as one word in a command line.
std::string quotedPath(const std::filesystem::path& p) {
  return between('\'', p.string());
}

// Runs flockhost with ARGS (shell words), feeding STDIN, or with the shell redirection
// STDIN_FROM (such as "<&-") in its place.
Result run(const std::string& args, const std::string& stdinText = "",
           const std::string& stdinFrom = "") {
  // The three files have fixed names and are overwritten by the next run, so the result carries
  // their contents, not their paths.
  const auto in = scratch() / "stdin", out = scratch() / "stdout", err = scratch() / "stderr";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the shell opens it. Binary mode keeps the bytes as given.
  std::ofstream(in, std::ios::binary) << stdinText;
  // With stdinFrom given, the file just written stays unused and the redirection goes into the
  // command as it is.
  std::string redirection = stdinFrom;
  if (redirection.empty()) redirection = std::string("<").append(quotedPath(in));
  // args stays unquoted so that the shell splits it into words; a path inside it must come quoted
  // already, as writeScript returns it. The redirections follow, giving for instance: 'PROGRAM'
  // --seed 0 - <'IN' >'OUT' 2>'ERR'.
  const std::string cmd = between('\'', FLOCKHOST_PATH) + " " + args + " " + redirection + " >" +
                          quotedPath(out) + " 2>" + quotedPath(err);
  // std::system returns a wait status, not an exit status: on Linux an exit with 2 arrives as 512,
  // hence WEXITSTATUS. The value -1, which no exit status can equal, marks a shell that did not
  // exit normally.
  const int raw = std::system(cmd.c_str());
  return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, readAll(out), readAll(err)};
}

// Returns the path as a quoted shell word, ready for args. A test that expects the path in a
// message has to build it from scratch() again, without these quotes.
std::string writeScript(const std::string& name, const std::string& text) {
  const auto p = scratch() / name;
  std::ofstream(p, std::ios::binary) << text;
  return quotedPath(p);
}

// No --plugins is given, so the class must be found in the default folder. The last line of output
// comes although the script frees nothing: an instance still there at the end is freed with the
// run.
TEST(Flockhost, RunsAScriptFileWithThePluginsBesideIt) {
  const Result r = run(writeScript("a.txt", "obj p probe 1 2\np args\n"));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "p 0: args 1 2.0 0\npost: probe: free with args\n");
  EXPECT_EQ(r.err, "");
}

// A script name of "-" stands for standard input. The plug-in folder is quoted by hand because it
// is part of the shell words in args.
TEST(Flockhost, ReadsTheScriptFromStandardInput) {
  const Result r =
      run("--plugins '" + std::string(FLOCK_PLUGIN_DIR) + "' -", "obj p probe.plain\np none\n");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "p 0: none\npost: probe: free plain\n");
}

// The default seed is 1, and 0 gives the same run, since a xorshift state of 0 would stay 0. The
// first value can be traced from 1: 1 ^ (1 << 13) is 8193, shifting that right by 17 adds nothing,
// and 8193 ^ (8193 << 5) is 270369.
TEST(Flockhost, TheSeedStartsTheHostGenerator) {
  const std::string script = "obj j jit.probe\nj rand\n";
  const Result one = run("-", script), zero = run("--seed 0 -", script),
               other = run("--seed 123456789 -", script);
  EXPECT_EQ(one.out, "post: jit.probe: rand 270369 67634689 2647435461\npost: jit.probe: free\n");
  EXPECT_EQ(zero.out, one.out);
  EXPECT_EQ(other.out,
            "post: jit.probe: rand 2714967881 2238813396 1250077441\npost: jit.probe: free\n");
}

// The folder given replaces the default one instead of being searched before it: probe is found by
// default in the tests above, yet here it is unknown because the scratch folder holds no probe.so.
TEST(Flockhost, AnotherPluginFolderIsSearchedAlone) {
  const Result r = run("--plugins '" + scratch().string() + "' -", "obj p probe 0 0\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "flockhost: 1: unknown class \"probe\" (no probe.so in \"" + scratch().string() +
                       "\")\n");
}

TEST(Flockhost, AnUnknownClassNamesTheFolderSearched) {
  const Result r = run("-", "obj p probe 0 0\np none\nobj q nosuchclass\np none\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "p 0: none\npost: probe: free with args\n");
  // The default folder is reported in its resolved form, so the expected text goes through
  // canonical(), which removes symbolic links and dot parts.
  EXPECT_EQ(r.err, "flockhost: 3: unknown class \"nosuchclass\" (no nosuchclass.so in \"" +
                       std::filesystem::canonical(FLOCK_PLUGIN_DIR).string() + "\")\n");
}

// What cannot be read as a text script ends the run before it starts: exit status 2, one line.
TEST(Flockhost, InputThatIsNoTextScriptIsRefused) {
  const std::string folder = scratch().string();
  const std::string nul = writeScript("nul.txt", std::string("obj p probe 0 0\np no\0ne\n", 23));
  // 16 << 20 is 16777216 bytes, so the newline makes the file one byte too long. Its content is a
  // plain comment line, which leaves the size as the sole reason to refuse it.
  const std::string tooLong = writeScript("long.txt", std::string(16 << 20, '#') + "\n");
  // A row's reason is what follows "flockhost: cannot read ". The /dev/zero rows have no end and
  // no useful file size, so the reader has to stop by itself at the limit; they consist of NUL
  // bytes, yet the length is what gets reported.
  struct Case {
    std::string args, stdinFrom, reason;
  } const cases[] = {
      {quotedPath(folder), "", between('"', folder) + ": it is a folder"},
      {"-", std::string("<").append(quotedPath(folder)), "standard input: it is a folder"},
      {"-", "<&-", "standard input: it is closed"},
      {nul, "",
       between('"', (scratch() / "nul.txt").string()) +
           ": not a text script (a NUL byte on line 2)"},
      {tooLong, "",
       between('"', (scratch() / "long.txt").string()) +
           ": longer than 16 MiB, the limit of a script"},
      {"/dev/zero", "", "\"/dev/zero\": longer than 16 MiB, the limit of a script"},
      {"-", "</dev/zero", "standard input: longer than 16 MiB, the limit of a script"},
      {quotedPath(scratch() / "absent.txt"), "",
       between('"', (scratch() / "absent.txt").string()) + ": No such file or directory"},
  };
  for (const Case& c : cases) {
    const Result r = run(c.args, "", c.stdinFrom);
    EXPECT_EQ(r.status, 2) << c.args << ' ' << c.stdinFrom;
    EXPECT_EQ(r.err, std::string("flockhost: cannot read ").append(c.reason).append("\n"))
        << c.args << ' ' << c.stdinFrom;
    // An empty standard output shows that the refusal came before the first script line ran.
    EXPECT_EQ(r.out, "") << c.args << ' ' << c.stdinFrom;
  }
}

TEST(Flockhost, AScriptOfTheLimitRuns) {
  // The 23 bytes of script, 16777192 characters of comment and a newline add up to exactly 16 <<
  // 20 bytes. The limit is therefore inclusive, and the file in the test above is the shortest one
  // refused.
  const std::string script = "obj p probe 0 0\np none\n";
  const Result r = run(
      writeScript("limit.txt", script + std::string((16 << 20) - script.size() - 1, '#') + "\n"));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "p 0: none\npost: probe: free with args\n");
}

TEST(Flockhost, ALeadingByteOrderMarkIsSkipped) {
  const std::string script = "obj p probe 0 0\np none\n";
  // The first round reads the script from the file and the second from standard input. Standard
  // input is fed both times, but the first round does not use it.
  for (const std::string& args :
       {writeScript("bom.txt", "\xEF\xBB\xBF" + script), std::string("-")}) {
    const Result r = run(args, "\xEF\xBB\xBF" + script);
    EXPECT_EQ(r.status, 0) << args << r.err;
    EXPECT_EQ(r.out, "p 0: none\npost: probe: free with args\n") << args;
  }
  // Only a leading one: elsewhere it is part of a token.
  const Result inner = run("-", script + "\xEF\xBB\xBFp none\n");
  // The status is 1, not 2: the input was accepted as a text script, and the failure is that of a
  // line naming an instance with the three mark bytes in its name.
  EXPECT_EQ(inner.status, 1);
  EXPECT_EQ(inner.err, "flockhost: 3: unknown instance \"\xEF\xBB\xBFp\"\n");
}

TEST(Flockhost, AScriptErrorStopsTheRunAfterItsOutput) {
  const Result r = run("-", "obj p probe 0 0\np none\nq none\np none\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "p 0: none\npost: probe: free with args\n");
  EXPECT_EQ(r.err, "flockhost: 3: unknown instance \"q\"\n");
}

// Compared with the first line of --help and searched for in the output of usage errors, so a
// change of this text in the program has to be repeated here.
constexpr const char* kUsageLine =
    "usage: flockhost [--plugins DIR] [--seed N] [--quiet] [--strict] SCRIPT";

TEST(Flockhost, UsageErrorsExitWithTwo) {
  // The rows cover a missing script, a second script (also after "--"), missing or empty values,
  // values given to plain switches and unknown options. The numbers sit just past the ranges:
  // 4294967296 is 2^32, one more than a 32-bit seed can hold, and 257 is one above the limit of
  // --threads.
  const char* const bad[] = {"",
                             "--seed",
                             "--seed x -",
                             "--seed -1 -",
                             "--seed 4294967296 -",
                             "--frobnicate -",
                             "- -",
                             "--plugins",
                             "--plugins /no/such/folder -",
                             "--seed= -",
                             "--seed=x -",
                             "--plugins=/no/such/folder -",
                             "--quiet=1 -",
                             "--strict=yes -",
                             "--frobnicate=3 -",
                             "-- - -",
                             "--threads",
                             "--threads x -",
                             "--threads -1 -",
                             "--threads 257 -",
                             "--threads= -",
                             "--threads=2.5 -"};
  for (const char* args : bad) {
    const Result r = run(args);
    EXPECT_EQ(r.status, 2) << args;
    EXPECT_NE(r.err.find(kUsageLine), std::string::npos) << args;
    EXPECT_EQ(r.out, "") << args;
  }
}

// --threads: the host's workers for the objects, 1 unless given; 0 is one per processor that the
// process may run on (its CPU affinity, which taskset narrows).
TEST(Flockhost, ThreadsSetsTheHostsWorkers) {
  const std::string script = "obj p probe.parallel\np workers\np run 5\n";
  // Without the option, one worker is reported; the loop below expects three for either way of
  // writing the option.
  EXPECT_EQ(run("-", script).out, "p 0: workers 1\np 0: ran 5 1 1 1 1\n");
  for (const char* args : {"--threads 3 -", "--threads=3 -"}) {
    const Result r = run(args, script);
    EXPECT_EQ(r.status, 0) << args << r.err;
    EXPECT_EQ(r.out, "p 0: workers 3\np 0: ran 5 1 5 3 1\n") << args;
  }
  // A value out of range is an error and is not lowered to 256. The comparison stops at the first
  // newline, so later lines of the error output play no part in it.
  const Result big = run("--threads 100000 -", script);
  EXPECT_EQ(big.status, 2);
  EXPECT_EQ(big.err.substr(0, big.err.find('\n')),
            "flockhost: --threads needs a whole number from 0 (one per processor) to 256, not "
            "\"100000\"");
  // This trial command fails when taskset is absent and also when processors 0 and 1 are not open
  // to the process. The skip returns from the test, so it has to come after the checks that need
  // no taskset.
  if (std::system("taskset -c 0,1 true >/dev/null 2>&1") != 0) GTEST_SKIP() << "no taskset";
  const auto in = scratch() / "threads.txt", out = scratch() / "threads.out";
  std::ofstream(in) << "obj p probe.parallel\np workers\n";
  // run() puts the program first in its command, which leaves no place for taskset, so the command
  // is built here. Standard error goes to the same file, and an unexpected message would make the
  // comparison below fail.
  const std::string cmd = "taskset -c 0,1 " + between('\'', FLOCKHOST_PATH) + " --threads 0 " +
                          quotedPath(in) + " >" + quotedPath(out) + " 2>&1";
  EXPECT_EQ(std::system(cmd.c_str()), 0);
  EXPECT_EQ(readAll(out), "p 0: workers 2\n");
}

// The same run whichever way the values are written, and "--" lets a script name start with "-".
TEST(Flockhost, AValueFollowsAsTheNextWordOrAfterAnEqualsSign) {
  const std::string plugins(FLOCK_PLUGIN_DIR);
  const std::string script = "obj j jit.probe\nj rand\n";
  const Result spaced = run("--seed 123456789 --plugins '" + plugins + "' -", script);
  ASSERT_EQ(spaced.status, 0) << spaced.err;
  // The last form leaves out --plugins and relies on the default folder, which has to give the
  // same output as naming the folder does.
  const std::string forms[] = {"--seed=123456789 --plugins='" + plugins + "' -",
                               "--plugins='" + plugins + "' --seed 123456789 -",
                               "--seed=123456789 -- -"};
  for (const std::string& args : forms) {
    const Result r = run(args, script);
    EXPECT_EQ(r.status, 0) << args << r.err;
    EXPECT_EQ(r.out, spaced.out) << args;
  }
  const std::string dashed = writeScript("-dashed.txt", "obj p probe 0 0\n");
  const Result r = run("--quiet -- " + dashed);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "post: probe: free with args\n");
}

// --help names every option and every line form, and its example runs as printed.
TEST(Flockhost, HelpListsTheOptionsAndLineFormsWithAnExampleThatRuns) {
  // Help is a success, with its text on standard output, unlike a usage error, which exits with 2
  // and writes to standard error.
  const Result help = run("--help");
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out.substr(0, help.out.find('\n')), kUsageLine);
  for (const char* word :
       {"--plugins DIR", "--seed N", "--threads N", "--quiet", "--strict", "--help", "\"=\"",
        "obj NAME CLASS", "connect A OUTLET B INLET", "NAME SELECTOR", "@sched NAME",
        "repeat COUNT LINE", "assist NAME", "free NAME"}) {
    EXPECT_NE(help.out.find(word), std::string::npos) << word;
  }
  std::istringstream lines(help.out);
  for (std::string line; std::getline(lines, line);) {
    // At 79 characters a line fits an 80-column terminal without touching the last column.
    EXPECT_LE(line.size(), 79u) << "wider than a terminal: " << line;
  }
  const size_t example = help.out.find("Example:\n");
  ASSERT_NE(example, std::string::npos);
  // The 9 is the length of "Example:\n", so the command is the line right after that heading.
  std::string command = help.out.substr(example + 9);
  command = command.substr(0, command.find('\n'));
  const size_t program = command.find("| flockhost ");
  ASSERT_NE(program, std::string::npos) << command;
  // The example is a pipeline ending in the program's bare name, which need not be on the PATH.
  // The 2 skips "| ", and the 9 is the length of "flockhost", so the name alone is replaced.
  command.replace(program + 2, 9, between('\'', FLOCKHOST_PATH));
  const auto out = scratch() / "example.out";
  // The redirection appended here belongs to the last command of the pipeline, and a pipeline's
  // status is that of its last command, so both the output and the status are flockhost's.
  const int raw = std::system((command + " >" + quotedPath(out) + " 2>&1").c_str());
  EXPECT_EQ(WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, 0) << command << "\n" << readAll(out);
  EXPECT_NE(readAll(out).find("f 0: list "), std::string::npos) << readAll(out);
}

// A console error leaves the status 0 unless --strict; with it the run still goes to its end.
TEST(Flockhost, StrictFailsARunThatPrintedAConsoleError) {
  // plain and strict are the exit statuses expected without and with --strict, and strictErr is
  // the whole of standard error in the strict run.
  struct Case {
    std::string script;
    int plain, strict;
    std::string strictErr;
  } const cases[] = {
      {"obj p probe 0 0\np none\n", 0, 0, ""},
      {"obj p print a b\n", 0, 1, "flockhost: 1 console error (strict run)\n"},
      {"obj p print a b\nobj q print c d\nobj r print\nr bang\n", 0, 1,
       "flockhost: 2 console errors (strict run)\n"},
      // The script error is the report: no second line for the console error before it.
      {"obj p print a b\nq bang\n", 1, 1, "flockhost: 2: unknown instance \"q\"\n"},
  };
  for (const Case& c : cases) {
    const Result plain = run("-", c.script), strict = run("--strict -", c.script);
    EXPECT_EQ(plain.status, c.plain) << c.script;
    EXPECT_EQ(strict.status, c.strict) << c.script;
    EXPECT_EQ(strict.err, c.strictErr) << c.script;
    // Console errors are part of standard output, and --strict must not change a byte of it: the
    // option acts on the status and on standard error.
    EXPECT_EQ(strict.out, plain.out) << c.script;
  }
  const Result last = run("--strict -", "obj p print a b\nobj r print\nr bang\n");
  EXPECT_EQ(last.out, "error: print: expected \"print [NAME]\"\nprint: bang\n");
}

// An obj line that made nothing has printed why; a later line naming it points there.
TEST(Flockhost, ALineNamingAnInstanceThatWasNotMadePointsAtItsObjLine) {
  const std::string failed = "obj p probe 0 0\n# comment\nobj bad print a b\n";
  struct Case {
    std::string line, err;
  } const cases[] = {
      {"bad bang", "flockhost: 4: instance \"bad\" was not made (see line 3)\n"},
      {"connect bad 0 p 0", "flockhost: 4: instance \"bad\" was not made (see line 3)\n"},
      {"connect p 0 bad 0", "flockhost: 4: instance \"bad\" was not made (see line 3)\n"},
      {"assist bad inlet 0", "flockhost: 4: instance \"bad\" was not made (see line 3)\n"},
      {"repeat 2 free bad", "flockhost: 4: instance \"bad\" was not made (see line 3)\n"},
      {"other bang", "flockhost: 4: unknown instance \"other\"\n"},
      {"obj bad probe x\nbad bang", "flockhost: 5: instance \"bad\" was not made (see line 4)\n"},
      // Made under that name after all, then freed: an instance that no longer exists.
      {"obj bad print\nbad bang\nfree bad\nbad bang", "flockhost: 7: unknown instance \"bad\"\n"},
  };
  for (const Case& c : cases) {
    const Result r = run("-", failed + c.line + "\n");
    EXPECT_EQ(r.status, 1) << c.line;
    EXPECT_EQ(r.err, c.err) << c.line;
    // Equal results of find and rfind mean the message is not there twice, and the check after
    // that rules out that it is missing. Together they prove that later lines naming "bad" do not
    // print the console error again.
    const std::string once = "error: print: expected \"print [NAME]\"\n";
    EXPECT_EQ(r.out.find(once), r.out.rfind(once)) << c.line << "\n" << r.out;
    EXPECT_NE(r.out.find(once), std::string::npos) << c.line;
  }
}

}  // namespace
