// The help patches and the package in real Pd: each help patch opens without a word on the
// console, its example flock moves and its object understands every message box; the package
// archive unpacks into a folder from which Pd, searching nowhere else, loads all five objects.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <array>
#include <sstream>
#include <string>
#include <vector>

#include "pd_support.hpp"

namespace flockpdtest {
namespace {

// A fresh empty folder of this test's own (tests run in parallel).
std::string makeTempDir(const std::string& stem) {
  std::string path = testing::TempDir() + stem + "XXXXXX";
  if (!mkdtemp(path.data())) return {};
  return path + "/";
}

void writeFile(const std::string& path, const std::string& text) {
  FILE* f = std::fopen(path.c_str(), "w");
  ASSERT_TRUE(f) << path;
  std::fputs(text.c_str(), f);
  std::fclose(f);
}

// Console texts that mean something went wrong while a patch loaded or ran.
void expectQuietConsole(const std::string& output) {
  for (const char* bad : {"error", "couldn't create", "failed", "warning", "bad ", "no such"}) {
    EXPECT_EQ(output.find(bad), std::string::npos) << "\"" << bad << "\" in:\n"
                                                   << output.substr(0, 3000);
  }
}

std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size()) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// A patch that opens @HELP@ (in @DIR@), lets Pd run for two seconds of logical time (in
// -batch they pass at once), then asks the help patch's own canvas to hide (an error if it
// never opened) and quits.
const char* const kOpener =
    "#N canvas 0 0 640 420 12;\n"
    "#X obj 20 40 loadbang;\n"
    "#X msg 20 70 \\; pd open @HELP@ @DIR@;\n"
    "#X obj 200 70 delay 1000;\n"
    "#X obj 200 100 t b b;\n"
    "#X obj 200 130 delay 1000;\n"
    "#X obj 200 160 t b b;\n"
    "#X msg 200 190 \\; pd-@HELP@ vis 0 \\; pd quit;\n"
    "#X connect 0 0 1 0;\n#X connect 0 0 2 0;\n#X connect 2 0 3 0;\n"
    "#X connect 3 0 4 0;\n#X connect 4 0 5 0;\n#X connect 5 0 6 0;\n";
// Added to it: the first values of array @READ@ printed at one and at two seconds, its size
// at one.
const char* const kReader =
    "#X obj 300 130 array get @READ@ 0 8;\n"
    "#X obj 300 160 fullprint values;\n"
    "#X obj 450 130 array size @READ@;\n"
    "#X obj 450 160 fullprint size;\n"
    "#X connect 3 1 7 0;\n#X connect 5 1 7 0;\n#X connect 7 0 8 0;\n"
    "#X connect 3 1 9 0;\n#X connect 9 0 10 0;\n";

std::string openerPatch(const std::string& help, const std::string& dir, const std::string& read) {
  const std::string patch = std::string(kOpener) + (read.empty() ? "" : kReader);
  return replaceAll(replaceAll(replaceAll(patch, "@HELP@", help), "@DIR@", dir), "@READ@", read);
}

struct Help {
  const char* object;
  const char* array;  // an array of the running example, without its $0- prefix
  size_t size;        // its size: the example's flock (the render object: four corners a boid)
};

void PrintTo(const Help& h, std::ostream* out) {
  *out << h.object;
}

class HelpPatch : public testing::TestWithParam<Help> {};

TEST_P(HelpPatch, OpensWithoutAWordOnTheConsole) {
  const std::string help = std::string(GetParam().object) + "-help.pd";
  const std::string dir = makeTempDir("help");
  ASSERT_FALSE(dir.empty());
  writeFile(dir + "open.pd", openerPatch(help, FLOCK_PD_DIR, ""));
  const RunResult pd = runPd(dir + "open.pd");
  EXPECT_TRUE(pd.ok) << pd.output;
  expectQuietConsole(pd.output);
}

TEST_P(HelpPatch, ExampleFlockMoves) {
  // The help patch's names local to it ($0) made global, so that a second patch reads them.
  const Help& h = GetParam();
  const std::string help = std::string(h.object) + "-help.pd";
  const std::string dir = makeTempDir("helpmoves");
  ASSERT_FALSE(dir.empty());
  const std::string original = readAll(std::string(FLOCK_PD_DIR) + "/" + help);
  ASSERT_NE(original.find("\\$0-"), std::string::npos);
  writeFile(dir + help,
            replaceAll(replaceAll(original, "\\$0-", "helptest-"), "f \\$0", "symbol helptest"));
  writeFile(dir + "open.pd", openerPatch(help, dir, std::string("helptest-") + h.array));
  const RunResult pd = runPd(dir + "open.pd");
  ASSERT_TRUE(pd.ok) << pd.output;
  expectQuietConsole(pd.output);

  const Streams got = parsePd(pd.output);
  ASSERT_EQ(got.count("values"), 1u) << pd.output;
  const std::vector<Message>& values = got.at("values");
  ASSERT_EQ(values.size(), 2u);
  ASSERT_EQ(values[0].numbers.size(), 8u);
  ASSERT_EQ(values[1].numbers.size(), 8u);
  ASSERT_EQ(got.count("size"), 1u);
  EXPECT_EQ(got.at("size")[0].selector, "float");
  EXPECT_EQ(got.at("size")[0].numbers, std::vector<float>{static_cast<float>(h.size)});
  for (size_t i = 0; i < 8; ++i) {
    // Inside the flight box (with room for the walls' push), and a second later elsewhere.
    EXPECT_LT(std::abs(values[0].numbers[i]), 1.5f) << i;
    EXPECT_LT(std::abs(values[1].numbers[i]), 1.5f) << i;
    EXPECT_NE(values[0].numbers[i], values[1].numbers[i]) << i;
  }
}

// A patch file as Pd reads it: its canvases, each with its boxes (in Pd's numbering) and cords.
struct PatchBox {
  std::string kind;  // obj, msg, text, floatatom or sub (a subpatch or graph: canvas `sub`)
  std::string text;  // as written, without a trailing ", f WIDTH"
  int sub = -1;
};
struct PatchCanvas {
  std::vector<PatchBox> boxes;
  std::vector<std::array<int, 4>> cords;  // from, outlet, to, inlet
};

std::vector<PatchCanvas> parsePatch(const std::string& file) {
  std::vector<PatchCanvas> canvases;
  std::vector<int> open;
  size_t start = 0;
  for (size_t end = 0; (end = file.find(";\n", start)) != std::string::npos; start = end + 2) {
    if (end > 0 && file[end - 1] == '\\') continue;  // an escaped semicolon inside a box
    const std::string record = file.substr(start, end - start);
    std::istringstream in(record);
    std::string chunk, kind;
    in >> chunk >> kind;
    if (chunk == "#N" && kind == "canvas") {
      open.push_back(static_cast<int>(canvases.size()));
      canvases.emplace_back();
    } else if (chunk == "#X" && kind == "restore" && open.size() > 1) {
      const int sub = open.back();
      open.pop_back();
      canvases[static_cast<size_t>(open.back())].boxes.push_back({"sub", "", sub});
    } else if (chunk == "#X" && kind == "connect" && !open.empty()) {
      std::array<int, 4> c{};
      in >> c[0] >> c[1] >> c[2] >> c[3];
      canvases[static_cast<size_t>(open.back())].cords.push_back(c);
    } else if (chunk == "#X" && !open.empty() &&
               (kind == "obj" || kind == "msg" || kind == "text" || kind == "floatatom")) {
      int x = 0, y = 0;
      in >> x >> y >> std::ws;
      std::string text;
      std::getline(in, text, '\0');
      const size_t width = text.rfind(", f ");
      if (width != std::string::npos && (width == 0 || text[width - 1] != '\\')) text.resize(width);
      canvases[static_cast<size_t>(open.back())].boxes.push_back({kind, text});
    }
  }
  return canvases;
}

std::string firstWord(const std::string& text) {
  return text.substr(0, text.find(' '));
}

// The message boxes that reach the example object OBJECT of a help patch (the box of that
// class with a cord into it): those with a cord into it, and those with a cord into the
// [outlet] of a subpatch that has one. Boxes filled in from $0 are left out. Gives the
// object's box text, or empty when there is none.
std::string exampleMessages(const std::vector<PatchCanvas>& canvases, const std::string& object,
                            std::vector<std::string>& messages) {
  const PatchCanvas& top = canvases.at(0);
  auto cordsInto = [](const PatchCanvas& c, int to) {
    std::vector<int> from;
    for (const auto& cord : c.cords) {
      if (cord[2] == to) from.push_back(cord[0]);
    }
    return from;
  };
  auto addMessage = [&](const PatchBox& box) {
    if (box.kind == "msg" && !box.text.empty() && box.text.find('$') == std::string::npos) {
      messages.push_back(box.text);
    }
  };
  for (size_t i = 0; i < top.boxes.size(); ++i) {
    const int example = static_cast<int>(i);
    if (top.boxes[i].kind != "obj" || firstWord(top.boxes[i].text) != object ||
        cordsInto(top, example).empty()) {
      continue;
    }
    for (const int from : cordsInto(top, example)) {
      const PatchBox& box = top.boxes.at(static_cast<size_t>(from));
      addMessage(box);
      if (box.kind != "sub") continue;
      const PatchCanvas& sub = canvases.at(static_cast<size_t>(box.sub));
      for (size_t k = 0; k < sub.boxes.size(); ++k) {
        if (sub.boxes[k].kind != "obj" || sub.boxes[k].text != "outlet") continue;
        for (const int m : cordsInto(sub, static_cast<int>(k))) {
          addMessage(sub.boxes.at(static_cast<size_t>(m)));
        }
      }
    }
    return top.boxes[i].text;
  }
  return {};
}

TEST_P(HelpPatch, ObjectUnderstandsEveryMessageBox) {
  // Every clickable message of the help patch sent, as if clicked in turn, to an object made
  // as the example's box: not one console error.
  const std::string object = GetParam().object;
  const std::string help = readAll(std::string(FLOCK_PD_DIR) + "/" + object + "-help.pd");
  std::vector<std::string> messages;
  const std::string box = exampleMessages(parsePatch(help), object, messages);
  ASSERT_FALSE(box.empty()) << "no example object in the help patch";
  EXPECT_GE(messages.size(), 10u);
  std::string all;
  for (const std::string& m : messages) all += (all.empty() ? "" : " \\, ") + m;
  const std::string dir = makeTempDir("helpmessages");
  ASSERT_FALSE(dir.empty());
  const std::string click =
      "#N canvas 0 0 600 400 12;\n#X obj 20 20 loadbang;\n#X obj 20 50 t b b;\n"
      "#X msg 20 200 \\; pd quit;\n#X msg 60 80 @MESSAGES@;\n#X obj 60 120 @BOX@;\n"
      "#X connect 0 0 1 0;\n#X connect 1 0 2 0;\n#X connect 1 1 3 0;\n#X connect 3 0 4 0;\n";
  writeFile(dir + "click.pd", replaceAll(replaceAll(click, "@MESSAGES@", all), "@BOX@", box));
  const RunResult pd = runPd(dir + "click.pd");
  EXPECT_TRUE(pd.ok) << pd.output;
  expectQuietConsole(pd.output);
}

INSTANTIATE_TEST_SUITE_P(Objects, HelpPatch,
                         testing::Values(Help{"flock3d", "x", 60}, Help{"flock2d", "y", 60},
                                         Help{"jit.flock3d", "z", 60}, Help{"jit.flock2d", "x", 60},
                                         Help{"kelp.jit.flockrender", "qy", 240}),
                         [](const testing::TestParamInfo<Help>& info) {
                           return replaceAll(info.param.object, ".", "_");
                         });

// Every object made from the unpacked package alone, each answering once on the console.
const char* const kLoadAll =
    "#N canvas 0 0 700 400 12;\n"
    "#X obj 20 20 loadbang;\n"
    "#X obj 20 50 t b b b b b b;\n"
    "#X msg 20 350 \\; pd quit;\n"
    "#X msg 60 90 dump;\n"
    "#X obj 60 120 flock3d 5;\n"
    "#X obj 60 150 route number;\n"
    "#X obj 60 180 print F3;\n"
    "#X msg 180 90 dump;\n"
    "#X obj 180 120 flock2d 6;\n"
    "#X obj 180 150 route number;\n"
    "#X obj 180 180 print F2;\n"
    "#X msg 300 90 getnumber;\n"
    "#X obj 300 120 jit.flock3d @number 3;\n"
    "#X obj 300 180 print J3;\n"
    "#X msg 420 90 getnumber;\n"
    "#X obj 420 120 jit.flock2d @number 4;\n"
    "#X obj 420 180 print J2;\n"
    "#X msg 540 90 getscale;\n"
    "#X obj 540 120 kelp.jit.flockrender @scale 2 3;\n"
    "#X obj 540 180 print R;\n"
    "#X connect 0 0 1 0;\n"
    "#X connect 1 0 2 0;\n"
    "#X connect 1 1 3 0;\n#X connect 3 0 4 0;\n#X connect 4 1 5 0;\n#X connect 5 0 6 0;\n"
    "#X connect 1 2 7 0;\n#X connect 7 0 8 0;\n#X connect 8 1 9 0;\n#X connect 9 0 10 0;\n"
    "#X connect 1 3 11 0;\n#X connect 11 0 12 0;\n#X connect 12 1 13 0;\n"
    "#X connect 1 4 14 0;\n#X connect 14 0 15 0;\n#X connect 15 1 16 0;\n"
    "#X connect 1 5 17 0;\n#X connect 17 0 18 0;\n#X connect 18 2 19 0;\n";

TEST(PdPackage, UnpacksIntoAFolderFromWhichPdLoadsAllFiveObjects) {
  const std::string out = makeTempDir("package");
  const std::string unpacked = makeTempDir("unpacked");
  const std::string patchDir = makeTempDir("loadall");
  ASSERT_FALSE(out.empty() || unpacked.empty() || patchDir.empty());
  const RunResult pack =
      runCommand(std::string(FLOCK_CMAKE) + " -DPD_DIR=" + FLOCK_PD_DIR +
                 " -DOUT_DIR=" + out.substr(0, out.size() - 1) + " -DVERSION=" + FLOCK_VERSION +
                 " -P " + FLOCK_PD_PACKAGE_SCRIPT);
  ASSERT_TRUE(pack.ok) << pack.output;
  // Named as Pd's package manager wants: NAME[vVERSION](OS-CPU-FLOATBITS).dek.
  const std::string named = out + "flockobjects[v" + FLOCK_VERSION + "](Linux-";
  const size_t at = pack.output.find(named);
  ASSERT_NE(at, std::string::npos) << pack.output;
  const std::string archive = pack.output.substr(at, pack.output.find('\n', at) - at);
  EXPECT_EQ(archive.substr(archive.size() - 8), "-32).dek");

  // A .dek is a zip file: unpacked by the standard tool, it is one folder named after the
  // library holding each object's external and help patch, and the README.
  const RunResult unzip = runCommand("unzip -q '" + archive + "' -d " + unpacked);
  ASSERT_TRUE(unzip.ok) << unzip.output;
  const RunResult list = runCommand("cd " + unpacked + " && find . -type f | LC_ALL=C sort");
  std::string want;
  for (const char* f :
       {"README.txt", "flock2d-help.pd", "flock2d.pd_linux", "flock3d-help.pd", "flock3d.pd_linux",
        "jit.flock2d-help.pd", "jit.flock2d.pd_linux", "jit.flock3d-help.pd",
        "jit.flock3d.pd_linux", "kelp.jit.flockrender-help.pd", "kelp.jit.flockrender.pd_linux"}) {
    want += std::string("./flockobjects/") + f + "\n";
  }
  EXPECT_EQ(list.output, want);

  writeFile(patchDir + "load.pd", kLoadAll);
  const RunResult pd =
      runCommand("cd " + patchDir + " && timeout 60 pd -nogui -nosound -noprefs " +
                 "-nrt -batch -nostdpath -path " + unpacked + "flockobjects load.pd");
  ASSERT_TRUE(pd.ok) << pd.output;
  expectQuietConsole(pd.output);
  for (const char* line : {"F3: 5", "F2: 6", "J3: number 3", "J2: number 4", "R: scale 2 3"}) {
    EXPECT_NE(pd.output.find(line), std::string::npos) << line << " missing in:\n" << pd.output;
  }
}

}  // namespace
}  // namespace flockpdtest
