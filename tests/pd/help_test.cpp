// The help patches in real Pd: each opens without a word on the console, its example flock
// moves and its object understands every message box; and, from their files, every window of
// every help patch is readable on a small screen.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <filesystem>
#include <map>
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

// Console texts that mean something went wrong while a patch loaded or ran.
void expectQuietConsole(const std::string& output) {
  for (const char* bad : {"error", "couldn't create", "failed", "warning", "bad ", "no such"}) {
    EXPECT_EQ(output.find(bad), std::string::npos) << "\"" << bad << "\" in:\n"
                                                   << output.substr(0, 3000);
  }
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

// A patch file as Pd reads it: its canvases (the window's place and size), each with its boxes
// (in Pd's numbering) and cords.
struct PatchBox {
  std::string kind;  // obj, msg, text, an atom box, scalar, or sub (a subpatch or graph)
  std::string text;  // as written, without a trailing ", f WIDTH"
  int sub = -1;
  int x = 0, y = 0;
  int width = 0;  // the ", f WIDTH" in characters, 0 when not given
};
struct PatchCanvas {
  std::string name;  // empty for the patch itself
  int x = 0, y = 0, w = 0, h = 0;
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
      PatchCanvas& c = canvases.emplace_back();
      in >> c.x >> c.y >> c.w >> c.h;
      if (open.size() > 1) {
        // The name, then whether it opens: "reference 0", "(subpatch) 0".
        std::string rest;
        std::getline(in >> std::ws, rest);
        c.name = rest.substr(0, rest.rfind(' '));
      }
    } else if (chunk == "#X" && kind == "restore" && open.size() > 1) {
      const int sub = open.back();
      open.pop_back();
      PatchBox box{"sub", "", sub};
      in >> box.x >> box.y;
      canvases[static_cast<size_t>(open.back())].boxes.push_back(box);
    } else if (chunk == "#X" && kind == "connect" && !open.empty()) {
      std::array<int, 4> c{};
      in >> c[0] >> c[1] >> c[2] >> c[3];
      canvases[static_cast<size_t>(open.back())].cords.push_back(c);
    } else if (chunk == "#X" && !open.empty() &&
               (kind == "obj" || kind == "msg" || kind == "text" || kind == "floatatom" ||
                kind == "symbolatom" || kind == "listbox" || kind == "scalar")) {
      PatchBox box{kind, ""};
      in >> box.x >> box.y >> std::ws;
      std::getline(in, box.text, '\0');
      const size_t width = box.text.rfind(", f ");
      if (width != std::string::npos && (width == 0 || box.text[width - 1] != '\\')) {
        box.width = std::atoi(box.text.c_str() + width + 4);
        box.text.resize(width);
      }
      canvases[static_cast<size_t>(open.back())].boxes.push_back(box);
    }
  }
  return canvases;
}

std::string firstWord(const std::string& text) {
  return text.substr(0, text.find(' '));
}

// A comment as Pd shows it: escaped commas, semicolons and dollars without their backslash.
std::string shown(std::string text) {
  text = replaceAll(replaceAll(text, " \\,", ","), " \\;", ";");
  return replaceAll(text, "\\$", "$");
}

// The message boxes that reach the example object OBJECT of a help patch (the box of that
// class on the patch itself with a cord into it) as they are: those corded into it, into a
// [t] of "a" outlets only that leads to it, into the [outlet] of a subpatch corded into it, or
// into an [s NAME] anywhere in the patch when an [r NAME] leads to it. Boxes filled in from $0
// are left out. Gives the object's box text, or empty when there is none.
std::string exampleMessages(const std::vector<PatchCanvas>& canvases, const std::string& object,
                            std::vector<std::string>& messages) {
  const PatchCanvas& top = canvases.at(0);
  auto hasCordInto = [](const PatchCanvas& c, int to) {
    for (const auto& cord : c.cords) {
      if (cord[2] == to) return true;
    }
    return false;
  };
  auto passesMessages = [](const PatchBox& box) {
    std::istringstream in(box.text);
    std::string word;
    in >> word;
    if (box.kind != "obj" || (word != "t" && word != "trigger")) return false;
    bool any = false;
    for (; in >> word; any = true) {
      if (word != "a" && word != "anything") return false;
    }
    return any;
  };
  // Walk back along the cords from the example's inlet; each box is seen once.
  std::vector<std::pair<size_t, int>> todo, seen;
  auto visit = [&](size_t canvas, int box) {
    const std::pair<size_t, int> at{canvas, box};
    if (std::find(seen.begin(), seen.end(), at) != seen.end()) return;
    seen.push_back(at);
    todo.push_back(at);
  };
  std::string example;
  for (size_t i = 0; i < top.boxes.size() && example.empty(); ++i) {
    if (top.boxes[i].kind == "obj" && firstWord(top.boxes[i].text) == object &&
        hasCordInto(top, static_cast<int>(i))) {
      example = top.boxes[i].text;
      visit(0, static_cast<int>(i));
    }
  }
  while (!todo.empty()) {
    const auto [canvas, to] = todo.back();
    todo.pop_back();
    const PatchCanvas& c = canvases.at(canvas);
    for (const auto& cord : c.cords) {
      if (cord[2] != to || cord[3] != 0) continue;
      const PatchBox& from = c.boxes.at(static_cast<size_t>(cord[0]));
      const std::string word = firstWord(from.text);
      if (from.kind == "msg" && !from.text.empty() && from.text.find('$') == std::string::npos) {
        if (std::find(messages.begin(), messages.end(), from.text) == messages.end()) {
          messages.push_back(from.text);
        }
      } else if (passesMessages(from)) {
        visit(canvas, cord[0]);
      } else if (from.kind == "sub") {
        const PatchCanvas& sub = canvases.at(static_cast<size_t>(from.sub));
        for (size_t k = 0; k < sub.boxes.size(); ++k) {
          if (sub.boxes[k].kind == "obj" && sub.boxes[k].text == "outlet") {
            visit(static_cast<size_t>(from.sub), static_cast<int>(k));
          }
        }
      } else if (from.kind == "obj" && (word == "r" || word == "receive")) {
        const std::string name = from.text.substr(from.text.find(' ') + 1);
        for (size_t s = 0; s < canvases.size(); ++s) {
          for (size_t k = 0; k < canvases[s].boxes.size(); ++k) {
            const PatchBox& send = canvases[s].boxes[k];
            const std::string sendWord = firstWord(send.text);
            if (send.kind == "obj" && (sendWord == "s" || sendWord == "send") &&
                send.text.substr(send.text.find(' ') + 1) == name) {
              visit(s, static_cast<int>(k));
            }
          }
        }
      }
    }
  }
  return example;
}

TEST(HelpPatchParse, ExampleMessagesFollowSendsTriggersAndSubpatchOutlets) {
  // Reached: "a" straight in, "b" through [t a], "c" and "d" through [s $0-in] (one inside a
  // subpatch), "e" out of a subpatch. Not reached: "f" into [t b], "g" into another name's
  // [s], "h" into [t a b], "$1" filled in, "i" into the object's right inlet.
  const std::string patch =
      "#N canvas 0 0 600 400 12;\n"
      "#X obj 10 200 flock3d 5;\n"                    // 0
      "#X msg 10 10 a;\n"                             // 1
      "#X msg 60 10 b;\n#X obj 60 40 t a;\n"          // 2 3
      "#X msg 110 10 c;\n#X obj 110 40 s \\$0-in;\n"  // 4 5
      "#X obj 10 170 r \\$0-in;\n"                    // 6
      "#N canvas 0 0 300 200 sub 0;\n"
      "#X msg 10 10 d;\n#X obj 10 40 s \\$0-in;\n"
      "#X msg 60 10 e;\n#X obj 60 40 outlet;\n"
      "#X connect 0 0 1 0;\n#X connect 2 0 3 0;\n"
      "#X restore 160 40 pd sub;\n"                 // 7
      "#X msg 210 10 f;\n#X obj 210 40 t b;\n"      // 8 9
      "#X msg 260 10 g;\n#X obj 260 40 s other;\n"  // 10 11
      "#X msg 310 10 h;\n#X obj 310 40 t a b;\n"    // 12 13
      "#X msg 360 10 \\$1;\n#X msg 410 10 i;\n"     // 14 15
      "#X connect 1 0 0 0;\n#X connect 2 0 3 0;\n#X connect 3 0 0 0;\n#X connect 4 0 5 0;\n"
      "#X connect 6 0 0 0;\n#X connect 7 0 0 0;\n#X connect 8 0 9 0;\n#X connect 9 0 0 0;\n"
      "#X connect 10 0 11 0;\n#X connect 12 0 13 0;\n#X connect 13 0 0 0;\n"
      "#X connect 14 0 0 0;\n#X connect 15 0 0 1;\n";
  std::vector<std::string> messages;
  EXPECT_EQ(exampleMessages(parsePatch(patch), "flock3d", messages), "flock3d 5");
  std::sort(messages.begin(), messages.end());
  EXPECT_EQ(messages, (std::vector<std::string>{"a", "b", "c", "d", "e"}));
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

// What a help patch's file must hold for its windows to be readable: every window on a
// 1024x768 screen, no inlet taking more than six cords (Pd's own help patches fan in through
// [s]/[r] or [t]), a title that Pd does not wrap (it wraps a comment at 60 characters unless
// given a width), the version line below everything else on the right, and no message box that
// can do nothing (no cord out, none in, no leading semicolon). Gives one line per fault.
std::vector<std::string> layoutFaults(const std::vector<PatchCanvas>& canvases) {
  std::vector<std::string> faults;
  const std::string version = std::string("updated for flockobjects ") + FLOCK_VERSION;
  for (const PatchCanvas& c : canvases) {
    const std::string window = c.name.empty() ? "the patch" : "canvas " + c.name;
    if (c.x < 0 || c.y < 0 || c.x + c.w > 1024 || c.y + c.h > 768) {
      faults.push_back(window + " at " + std::to_string(c.x) + "," + std::to_string(c.y) +
                       " size " + std::to_string(c.w) + "x" + std::to_string(c.h) +
                       " leaves 1024x768");
    }
    std::map<std::pair<int, int>, int> into;
    std::vector<bool> corded(c.boxes.size());
    for (const auto& cord : c.cords) {
      ++into[{cord[2], cord[3]}];
      for (const int end : {cord[0], cord[2]}) {
        if (end >= 0 && static_cast<size_t>(end) < corded.size()) corded[end] = true;
      }
    }
    for (const auto& [inlet, count] : into) {
      if (count > 6) {
        faults.push_back(window + ": " + std::to_string(count) + " cords into inlet " +
                         std::to_string(inlet.second) + " of box " + std::to_string(inlet.first));
      }
    }
    for (size_t i = 0; i < c.boxes.size(); ++i) {
      const PatchBox& b = c.boxes[i];
      if (b.kind == "msg" && !corded[i] && b.text.rfind("\\;", 0) != 0) {
        faults.push_back(window + ": message box \"" + b.text + "\" does nothing");
      }
    }
  }
  const PatchCanvas& top = canvases.at(0);
  const PatchBox* line = nullptr;
  int lowest = 0;
  for (const PatchBox& b : top.boxes) {
    if (b.kind == "text" && shown(b.text) == version) line = &b;
    if (b.kind == "text" && b.text.rfind("- ", 0) == 0) {
      const size_t length = shown(b.text).size();
      const size_t wraps = b.width > 0 ? static_cast<size_t>(b.width) : 60;
      if (length > wraps) faults.push_back("the title wraps: " + shown(b.text));
    }
    lowest = std::max(lowest, b.y);
  }
  if (!line) {
    faults.push_back("no line \"" + version + "\"");
  } else if (line->y < lowest || 2 * line->x < top.w) {
    faults.push_back("the version line is not at the bottom right");
  }
  return faults;
}

TEST(HelpPatchParse, LayoutFaultsAreFound) {
  const std::string good =
      "#N canvas 10 20 600 700 12;\n"
      "#X obj 20 10 flock3d;\n"
      "#X text 90 10 - a title of sixty-one characters \\, with escapes shown as one:, f 61;\n"
      "#X msg 20 50 bang;\n#X obj 20 80 flock3d 4;\n"
      "#N canvas 400 60 600 700 reference 0;\n#X msg 10 10 \\; pd quit;\n"
      "#X restore 300 10 pd reference;\n"
      "#X text 300 640 updated for flockobjects " FLOCK_VERSION
      ";\n"
      "#X connect 2 0 3 0;\n";
  EXPECT_EQ(layoutFaults(parsePatch(good)), std::vector<std::string>{});

  std::string bad = replaceAll(good, "400 60 600 700 reference", "400 60 600 720 reference");
  bad = replaceAll(bad, "- a title of sixty-one characters \\, with escapes shown as one:, f 61",
                   "- a title of sixty-one characters \\, with escapes shown as one:");
  bad = replaceAll(bad, "300 640 updated", "100 640 updated");
  bad += "#X msg 200 50 dump;\n";
  for (int i = 0; i < 7; ++i) bad += "#X connect 2 0 3 0;\n";
  EXPECT_EQ(layoutFaults(parsePatch(bad)),
            (std::vector<std::string>{
                "the patch: 8 cords into inlet 0 of box 3",
                "the patch: message box \"dump\" does nothing",
                "canvas reference at 400,60 size 600x720 leaves 1024x768",
                "the title wraps: - a title of sixty-one characters, with escapes shown as one:",
                "the version line is not at the bottom right"}));
}

// Every help patch beside the externals (the objects' and any other, such as [flockview]'s).
TEST(HelpPatches, FitTheScreenWithReadableWindows) {
  std::vector<std::string> found;
  for (const auto& entry : std::filesystem::directory_iterator(FLOCK_PD_DIR)) {
    const std::string name = entry.path().filename().string();
    if (name.size() > 8 && name.substr(name.size() - 8) == "-help.pd") found.push_back(name);
  }
  std::sort(found.begin(), found.end());
  for (const char* object :
       {"flock3d", "flock2d", "jit.flock3d", "jit.flock2d", "kelp.jit.flockrender"}) {
    EXPECT_NE(std::find(found.begin(), found.end(), std::string(object) + "-help.pd"), found.end())
        << object;
  }
  for (const std::string& name : found) {
    const std::vector<PatchCanvas> canvases =
        parsePatch(readAll(std::string(FLOCK_PD_DIR) + "/" + name));
    ASSERT_FALSE(canvases.empty()) << name;
    EXPECT_EQ(layoutFaults(canvases), std::vector<std::string>{}) << name;
  }
}

INSTANTIATE_TEST_SUITE_P(Objects, HelpPatch,
                         testing::Values(Help{"flock3d", "x", 60}, Help{"flock2d", "y", 60},
                                         Help{"jit.flock3d", "z", 60}, Help{"jit.flock2d", "x", 60},
                                         Help{"kelp.jit.flockrender", "qy", 240}),
                         [](const testing::TestParamInfo<Help>& info) {
                           return replaceAll(info.param.object, ".", "_");
                         });

}  // namespace
}  // namespace flockpdtest
