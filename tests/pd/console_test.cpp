// Console texts in real Pd: a bad message or box gets console lines that name what was typed
// and what the object wants, and thousands of bad messages and boxes neither crash Pd nor
// print a line that names nothing the patcher typed.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "pd_support.hpp"

namespace flockpdtest {
namespace {

// A box made afresh, then messages into it in turn. A NAN token is a NaN computed as Pd
// computes one ([expr sqrt(-1)], which Pd's own print shows as -nan).
struct Row {
  // The box text as typed, class name first and creation arguments after it. The checks take its
  // first word as the prefix that the box's console lines must carry.
  std::string box;
  // Empty when the box itself is the bad input. Any errors of the row then come from creating the
  // box.
  std::vector<std::string> messages;
};

// Splits at whitespace, so runs of blanks count as one and a blank text gives an empty vector.
// Callers that take front() or back() must therefore pass a text with at least one word.
std::vector<std::string> tokens(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> out;
  for (std::string t; in >> t;) out.push_back(t);
  return out;
}

// Joins the half-open range FROM to TO with single spaces. TO is clamped to the size, and an empty
// range gives an empty string.
std::string join(const std::vector<std::string>& t, size_t from, size_t to) {
  std::string out;
  for (size_t i = from; i < to && i < t.size(); ++i) out += (out.empty() ? "" : " ") + t[i];
  return out;
}

// The qlist lines of row K: [pd cases] cleared, the mark, the box fed by [r console-in]; a
// message with a NaN goes through [r console-nanN] [expr sqrt(-1)] and [list] objects that put
// the NaN in its place.
void addRow(std::ostringstream& out, size_t k, const Row& row) {
  // The clear makes object numbers start at 0 again, so [r console-in] is 0 and the tested box is
  // 1 in every row. The mark must come before the box is made: creation errors follow it in the
  // output and are counted to this row, not to the one before.
  out << "pd-cases clear;\nconsole-mark " << k << ";\n"
      << "pd-cases obj 10 10 r console-in;\npd-cases obj 10 40 " << row.box << ";\n"
      << "pd-cases connect 0 0 1 0;\n";
  // The number Pd will give the next object made in the subpatch. It has to follow the obj lines
  // exactly, or the connects below would join the wrong boxes.
  int next = 2;
  for (size_t m = 0; m < row.messages.size(); ++m) {
    const std::vector<std::string> t = tokens(row.messages[m]);
    // Finds the first NAN token, and that one alone is replaced by a computed NaN. A second one in
    // the same message would go out as the plain word NAN, so a message should hold at most one.
    size_t nan = 0;
    while (nan < t.size() && t[nan] != "NAN") ++nan;
    // Without a NaN the message can be typed as it stands and goes straight to the box through
    // object 0.
    if (nan == t.size()) {
      out << "console-in " << row.messages[m] << ";\n";
      continue;
    }
    // For "set_pos NAN 1 2" as third message the chain is [r console-nan2], [expr sqrt(-1)], [list
    // append 1 2], [list prepend set_pos], [list trim]. The message index in the receive name
    // keeps several chains in one row apart.
    std::vector<std::string> chain = {"r console-nan" + std::to_string(m), "expr sqrt(-1)"};
    if (nan + 1 < t.size()) chain.push_back("list append " + join(t, nan + 1, t.size()));
    if (nan > 0) {
      // What stands before the NaN begins with the selector. After the prepend it is still the
      // first element of a list; [list trim] drops the "list" selector, so that set_pos becomes
      // the message's own selector.
      chain.push_back("list prepend " + join(t, 0, nan));
      chain.push_back("list trim");
    }
    // Objects are made in chain order, so element i gets the number next + i. The coordinates
    // matter for the layout alone.
    for (size_t i = 0; i < chain.size(); ++i) {
      out << "pd-cases obj 200 " << 10 + 30 * i << " " << chain[i] << ";\n";
    }
    // A second loop, because a connect needs both its ends to exist and each element is wired to
    // the one made after it. The last element goes to object 1, the tested box. With next = 2 and
    // five elements the cords are 2-3, 3-4, 4-5, 5-6 and 6-1.
    for (size_t i = 0; i < chain.size(); ++i) {
      const int to = i + 1 < chain.size() ? next + static_cast<int>(i) + 1 : 1;
      out << "pd-cases connect " << next + static_cast<int>(i) << " 0 " << to << " 0;\n";
    }
    // Moves past this chain before the next message adds its own. Chains of 4, 4 and 5 objects
    // start at 2, 6 and 10.
    next += static_cast<int>(chain.size());
    // The bang comes after the wiring is complete and in the message's place among the others, so
    // the box receives the row's messages in their listed order.
    out << "console-nan" << m << " bang;\n";
  }
}

// What one run of Pd gave, sorted by row. A test should look at pd.ok and ended first: if Pd
// stopped early, the rows it did not reach look the same as rows without errors.
struct Played {
  RunResult pd;
  bool ended = false;                          // the mark after the last row came
  std::vector<std::vector<std::string>> rows;  // per row, its console errors without "error: "
};

// Every row in one Pd run: console_driver.pd plays the rows' qlist from a folder of this run.
Played play(const std::vector<Row>& rows, const std::string& name) {
  // One folder per NAME, so that the two tests do not overwrite each other's case file.
  const std::filesystem::path dir = flocktest::scratch() / name;
  std::filesystem::create_directories(dir);
  // Overwriting is allowed because the folder may hold a copy already, and copy_file would
  // otherwise throw.
  std::filesystem::copy_file(std::string(FLOCK_PD_PATCHES) + "/console_driver.pd",
                             dir / "console_driver.pd",
                             std::filesystem::copy_options::overwrite_existing);
  std::ostringstream cases;
  for (size_t k = 0; k < rows.size(); ++k) addRow(cases, k, rows[k]);
  // The end mark shows that Pd came through the last row, and it has to precede the quit to be
  // printed at all.
  cases << "console-mark end;\npd quit;\n";
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before Pd is started to read it.
  std::ofstream(dir / "console_cases.txt") << cases.str();

  Played played;
  played.pd = runPd((dir / "console_driver.pd").string());
  // Sized before parsing, so a row without errors is an empty vector, and the pointer into rows
  // taken below stays valid because the vector does not grow again.
  played.rows.resize(rows.size());
  std::istringstream in(played.pd.output);
  // The row whose errors are being collected. It is null before the first mark and after the end
  // mark, so errors from Pd's startup or shutdown count to no row.
  std::vector<std::string>* current = nullptr;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("mark: ", 0) == 0) {
      const std::vector<std::string> t = tokens(line);
      // Closes the row before the mark is read, so an end mark or a number out of range leaves no
      // row open.
      current = nullptr;
      if (t.back() == "end") {
        played.ended = true;
      } else {
        const size_t k = std::strtoul(t.back().c_str(), nullptr, 10);
        // The number comes from program output, so it is checked before it is used as an index.
        if (k < rows.size()) current = &played.rows[k];
      }
    } else if (current && line.rfind("error: ", 0) == 0) {
      // 7 is the length of "error: ". Lines without that prefix are dropped, so ordinary prints do
      // not disturb the comparison.
      current->push_back(line.substr(7));
    }
  }
  return played;
}

// Names a row in a failure message, for instance "[flock3d 10] <- speed foo".
std::string describe(const Row& row) {
  std::string text = "[" + row.box + "]";
  for (const std::string& m : row.messages) text += " <- " + m;
  return text;
}

// One row and the exact errors it must give.
struct Case {
  Row row;
  // Compared whole, so order and number count as well as text. An empty list demands that the
  // input passes without any error.
  std::vector<std::string> lines;  // the console errors, without "error: "
};

// Begins with ": " so that it can follow a class name directly; the attack test cuts those two
// characters off. It must stay above kCases, whose initialisers use it: within one source file
// such objects are initialised in order of definition.
const std::string kDoesnt = ": doesn't understand ";

// Each entry reads {{box, {messages}}, {errors}}. An error that recurs is listed as often as it is
// printed: the five-array toarrays case sends two bangs and expects its line twice. A count can
// also give two lines: 1e39 becomes inf as a float, is reported as taken as 2147483647, and then
// that many boids cannot be allocated.
const Case kCases[] = {
    // List objects: the typed arguments the host checks, the box, the reference texts.
    {{"flock3d 10", {"speed foo"}},
     {"flock3d: bad arguments for message \"speed\": \"foo\" is not a number (speed takes one "
      "number)"}},
    {{"flock2d 10", {"number @"}},
     {"flock2d: bad arguments for message \"number\": \"@\" is not a number (number takes one "
      "number)"}},
    {{"flock3d foo", {}},
     {"flock3d: bad arguments for message \"new\": \"foo\" is not a number (flock3d takes up to "
      "2 numbers)"}},
    {{"flock2d 10 @mode", {}},
     {"flock2d: bad arguments for message \"new\": \"@mode\" is not a number (flock2d takes up "
      "to 2 numbers)"}},
    {{"flock3d 10", {"flyrect 1 2"}}, {"flock3d: flyrect needs six values"}},
    {{"flock2d 10", {"attractpt 1 2 3"}}, {"flock2d: attractPt needs two values"}},
    {{"flock3d 10", {"number 1e39"}}, {"flock3d: number limited to 32767"}},
    {{"flock2d 10", {"getfoo"}}, {"flock2d" + kDoesnt + "\"getfoo\""}},
    {{"flock3d 10", {"toarrays console-a1"}}, {"flock3d" + kDoesnt + "\"toarrays\""}},
    {{"flock3d 10", {"speed NAN", "neighbors NAN", "set_pos NAN 1 2"}}, {}},
    // Matrix objects: get, the count nobody typed, the lone @, the arrays form.
    {{"jit.flock3d", {"getfoo"}}, {"jit.flock3d" + kDoesnt + "\"getfoo\""}},
    {{"jit.flock2d", {"getgetnumber"}}, {"jit.flock2d" + kDoesnt + "\"getgetnumber\""}},
    {{"jit.flock3d", {"number 1e39"}},
     {"jit.flock3d: number inf taken as 2147483647, the largest count",
      "jit.flock3d: could not allocate 2147483647 boids"}},
    {{"jit.flock2d @number 3e38", {}},
     {"jit.flock2d: number 3e+38 taken as 2147483647, the largest count",
      "jit.flock2d: could not allocate 2147483647 boids"}},
    {{"jit.flock3d", {"number 1e9"}}, {"jit.flock3d: could not allocate 1000000000 boids"}},
    {{"jit.flock3d @", {}}, {"jit.flock3d: \"@\" needs an attribute name (@NAME VALUE...)"}},
    {{"jit.flock2d @number 3 @ 4 @nosuch 1", {}},
     {"jit.flock2d: \"@\" needs an attribute name (@NAME VALUE...)",
      "jit.flock2d: unknown attribute \"nosuch\""}},
    {{"jit.flock3d", {"toarrays 2 console-a1"}},
     {"jit.flock3d: toarrays: no matrix output 2 (output 1 only)"}},
    {{"jit.flock3d", {"toarrays NAN console-a1"}},
     {"jit.flock3d: toarrays: no matrix output nan (output 1 only)"}},
    {{"jit.flock3d", {"toarrays 1 2"}}, {"jit.flock3d: toarrays: 2 is not an array name"}},
    {{"jit.flock3d", {"toarrays 1 console-a1 console-a2 console-a3 console-a4", "bang"}},
     {"jit.flock3d: toarrays: no plane 4 for \"console-a4\" (output 1 has 3 planes)"}},
    {{"jit.flock2d @mode 1",
      {"toarrays console-a1 console-a2 console-a3 console-a4 console-a5", "bang", "bang"}},
     {"jit.flock2d: toarrays: no plane 5 for \"console-a5\" (output 1 has 4 planes)",
      "jit.flock2d: toarrays: no plane 5 for \"console-a5\" (output 1 has 4 planes)"}},
    {{"jit.flock3d", {"toarrays console-nosuch", "bang"}},
     {"jit.flock3d: no array \"console-nosuch\""}},
    {{"jit.flock2d", {"sendmatrix foo"}}, {"jit.flock2d: sendmatrix takes 0 or 1, not \"foo\""}},
    {{"jit.flock3d", {"matrix 1 3 0 0 0"}}, {"jit.flock3d" + kDoesnt + "\"matrix\""}},
    // The render object: every fault of a matrix message, toarrays, fromarrays, jit_matrix.
    {{"kelp.jit.flockrender", {"matrix 0 3"}},
     {"kelp.jit.flockrender: matrix 0 3: ROWS must be a whole number, 1 or more"}},
    {{"kelp.jit.flockrender", {"matrix 1.5 3"}},
     {"kelp.jit.flockrender: matrix 1.5 3: ROWS must be a whole number, 1 or more"}},
    {{"kelp.jit.flockrender", {"matrix"}},
     {"kelp.jit.flockrender: matrix: needs ROWS and COLS, then ROWS x COLS numbers"}},
    {{"kelp.jit.flockrender", {"matrix 2 0"}},
     {"kelp.jit.flockrender: matrix 2 0: COLS must be a whole number from 1 to 32"}},
    {{"kelp.jit.flockrender", {"matrix 1 NAN"}},
     {"kelp.jit.flockrender: matrix 1 nan: COLS must be a whole number from 1 to 32"}},
    {{"kelp.jit.flockrender", {"matrix 2 3 1 2"}},
     {"kelp.jit.flockrender: matrix 2 3 needs 6 numbers, not 2"}},
    {{"kelp.jit.flockrender", {"matrix 1 3 1 foo 2"}},
     {"kelp.jit.flockrender: matrix 1 3: values must be numbers, not \"foo\""}},
    {{"kelp.jit.flockrender", {"matrix 1 3 NAN 0 0"}}, {}},
    {{"kelp.jit.flockrender", {"toarrays 3 console-a1"}},
     {"kelp.jit.flockrender: toarrays: no matrix output 3 (outputs 1 to 2)"}},
    {{"kelp.jit.flockrender", {"toarrays 2 console-a1 console-a2 console-a3", "matrix 1 3 0 0 0"}},
     {"kelp.jit.flockrender: toarrays: no plane 3 for \"console-a3\" (output 2 has 2 planes)"}},
    {{"kelp.jit.flockrender", {"fromarrays"}},
     {"kelp.jit.flockrender: fromarrays needs 1 to 32 array names"}},
    {{"kelp.jit.flockrender", {"fromarrays 1"}},
     {"kelp.jit.flockrender: fromarrays: 1 is not an array name"}},
    {{"kelp.jit.flockrender", {"fromarrays console-f1 console-short"}},
     {"kelp.jit.flockrender: fromarrays: the arrays differ in size (\"console-f1\" 10, "
      "\"console-short\" 3)"}},
    {{"kelp.jit.flockrender", {"fromarrays console-nosuch"}},
     {"kelp.jit.flockrender: no array \"console-nosuch\""}},
    {{"kelp.jit.flockrender", {"jit_matrix foo"}},
     {"kelp.jit.flockrender: jit_matrix foo: Pd sends a matrix as matrix ROWS COLS v... or "
      "fromarrays NAME..."}},
    {{"kelp.jit.flockrender @", {}},
     {"kelp.jit.flockrender: \"@\" needs an attribute name (@NAME VALUE...)"}},
};

TEST(PdConsole, EachBadInputNamesWhatWasTypedAndWhatIsWanted) {
  std::vector<Row> rows;
  for (const Case& c : kCases) rows.push_back(c.row);
  const Played played = play(rows, "console_cases");
  // Without a full run the rows say nothing, so the test stops here and shows the first 3000
  // characters of what Pd printed.
  ASSERT_TRUE(played.pd.ok && played.ended) << played.pd.output.substr(0, 3000);
  for (size_t k = 0; k < rows.size(); ++k) {
    // EXPECT, not ASSERT, so one run reports every row that differs.
    EXPECT_EQ(played.rows[k], kCases[k].lines) << describe(rows[k]);
  }
}

// ---- The attack -------------------------------------------------------------------------

// Pd's float of a typed number as Pd prints it (1e39 is inf), NaN as "nan"; else the token.
std::string asPdShowsIt(const std::string& token) {
  // The NAN token is made by [expr] and not typed as a number, and the objects are expected to
  // print it without a sign.
  if (token == "NAN") return "nan";
  char* end = nullptr;
  // Narrowed to float because Pd's numbers are floats here: 1e39 turns into inf, while 3e38 still
  // fits and prints as 3e+38.
  const auto f = static_cast<float>(std::strtod(token.c_str(), &end));
  // A token counts as a number only if strtod used all of it. "foo" stops at its start and
  // "@number" too, so both come back unchanged.
  if (end == token.c_str() || *end != '\0') return token;
  // snprintf may print a NaN with a sign, so it is spelled out here.
  if (std::isnan(f)) return "nan";
  char text[32];
  std::snprintf(text, sizeof text, "%g", static_cast<double>(f));
  return text;
}

// WORD stands in LINE on its own, not as a piece of a longer name or number.
bool hasWord(const std::string& line, const std::string& word) {
  // Characters that continue a name or number. Quotes, blanks, commas and colons end a word, so
  // foo is found in "\"foo\"" but not in "getfoo", and 1 is not found in "1.5" or "-1". A full
  // stop directly after a word also hides it. The cast is needed because isalnum is undefined for
  // negative values.
  const auto part = [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.' || c == '-' ||
           c == '@';
  };
  // Goes on one character after each hit, since the first may lie inside a longer name and a later
  // one stand alone, as in "getfoo foo".
  for (size_t at = line.find(word); at != std::string::npos; at = line.find(word, at + 1)) {
    const size_t after = at + word.size();
    if ((at == 0 || !part(line[at - 1])) && (after == line.size() || !part(line[after]))) {
      return true;
    }
  }
  return false;
}

// The texts whose form the object references fix; they name what they concern their own way.
bool referenceText(const std::string& text) {
  // Looked for anywhere in the text. A line that holds one of these is excused from naming an
  // argument, so a form added here weakens the attack test for every line that contains it.
  for (const char* form : {"needs six values", "needs four values", "needs three values",
                           "needs two values", "number limited to 32767", "could not allocate "}) {
    if (text.find(form) != std::string::npos) return true;
  }
  return false;
}

// Builds every combination of box, selector and argument list, 5 x 37 x 25 = 4625 rows with one
// message each, and then 23 rows that are bad boxes alone.
std::vector<Row> attackRows() {
  const std::vector<std::string> boxes = {"flock3d 10", "flock2d 10", "jit.flock3d", "jit.flock2d",
                                          "kelp.jit.flockrender"};
  // Every box gets all of them, so a selector that one class knows also reaches classes that do
  // not.
  const std::vector<std::string> selectors = {
      "bang",       "number",       "neighbors", "mode",       "minspeed", "speed",
      "inertia",    "prefdist",     "flyrect",   "attractpt",  "set_pos",  "set_dir",
      "set_speed",  "set_speedinv", "reset",     "init",       "dump",     "set",
      "centerPt",   "outputmode",   "getnumber", "getflyrect", "getfoo",   "get",
      "foo",        "list",         "@number",   "matrix",     "toarrays", "sendmatrix",
      "fromarrays", "jit_matrix",   "scale",     "normalize",  "getscale", "matrix_calc",
      "assist"};
  // The empty string stands for a bare message. The others mix words, NaN, floats beyond or near
  // the float range, wrong counts and stray @ signs.
  std::vector<std::string> arguments = {"",
                                        "foo",
                                        "foo bar",
                                        "NAN",
                                        "1 NAN",
                                        "NAN 1 2",
                                        "1e39",
                                        "-1e39",
                                        "3e38",
                                        "-1",
                                        "0",
                                        "0.5",
                                        "1e9",
                                        "3 foo",
                                        "foo 3",
                                        "1 2 3 4 5 6 7",
                                        "@",
                                        "@foo",
                                        "console-a1 console-a2",
                                        "2 3",
                                        "0 3",
                                        "1 3 1 2 3",
                                        "1 40",
                                        "2 2 1 2 3"};
  std::string many = "1";  // more atoms than any message of these objects reads
  for (int i = 0; i < 40; ++i) many += " " + std::to_string(i);
  arguments.push_back(many);
  std::vector<Row> rows;
  for (const std::string& box : boxes) {
    for (const std::string& s : selectors) {
      // The space is added only when there are arguments. A row holds a single message because the
      // check below reads just the first one.
      for (const std::string& a : arguments) rows.push_back({box, {a.empty() ? s : s + " " + a}});
    }
  }
  const std::vector<std::string> creations = {"flock3d foo",
                                              "flock2d 10 foo",
                                              "flock3d @number 3",
                                              "flock2d @",
                                              "flock3d 1e39",
                                              "flock2d -1e39",
                                              "flock3d 1 2 3 4",
                                              "jit.flock3d foo",
                                              "jit.flock2d @",
                                              "jit.flock3d @ @",
                                              "jit.flock2d @number",
                                              "jit.flock3d @number foo",
                                              "jit.flock2d @number 1e39",
                                              "jit.flock3d @nosuch 1",
                                              "jit.flock2d @@number 3",
                                              "jit.flock3d @mode 300",
                                              "jit.flock2d @flyrect 1 1 1 1 1 1 1 1 1",
                                              "jit.flock3d @getnumber",
                                              "kelp.jit.flockrender foo",
                                              "kelp.jit.flockrender @",
                                              "kelp.jit.flockrender @scale foo",
                                              "kelp.jit.flockrender @scale 1 2 3",
                                              "kelp.jit.flockrender @nosuch"};
  // No messages, which is how typedWords and the test recognise a row about the box itself.
  for (const std::string& box : creations) rows.push_back({box, {}});
  return rows;
}

// What a row's lines may name: the selector and the arguments as Pd shows them; for a box its
// arguments, and an @NAME also as NAME.
std::vector<std::string> typedWords(const Row& row) {
  std::vector<std::string> words;
  if (row.messages.empty()) {
    const std::vector<std::string> t = tokens(row.box);
    // Starts at 1 to leave out the class name: each line begins with it, so it would prove
    // nothing.
    for (size_t i = 1; i < t.size(); ++i) {
      words.push_back(asPdShowsIt(t[i]));
      // "@nosuch" gives both "@nosuch" and "nosuch", as the objects report an unknown attribute
      // without its @. A lone @ has no name after it and is kept just as it is.
      if (t[i].size() > 1 && t[i][0] == '@') words.push_back(t[i].substr(1));
    }
    return words;
  }
  const std::vector<std::string> t = tokens(row.messages.front());
  // The selector is left out, so a line about a message with arguments must name one of those. A
  // bare message gives an empty list, and the test then asks for the selector instead.
  for (size_t i = 1; i < t.size(); ++i) words.push_back(asPdShowsIt(t[i]));
  return words;
}

TEST(PdConsole, AnAttackOfBadInputNeitherCrashesNorPrintsALineThatNamesNothingTyped) {
  const std::vector<Row> rows = attackRows();
  const Played played = play(rows, "console_attack");
  ASSERT_TRUE(played.pd.ok && played.ended) << played.pd.output.substr(0, 3000);
  size_t faults = 0;
  // The limit is tested between rows, so a row's faults are all reported even if they take the
  // total past 20.
  for (size_t k = 0; k < rows.size() && faults < 20; ++k) {
    const Row& row = rows[k];
    const std::string cls = tokens(row.box).front();
    const std::string selector = row.messages.empty() ? "" : tokens(row.messages.front()).front();
    const std::vector<std::string> words = typedWords(row);
    // Reset for each row, because an explanation printed for one input does not cover another.
    bool explained = false;  // a count nobody typed comes after the line that tells where from
    for (const std::string& line : played.rows[k]) {
      std::string why;
      // Cuts off the class name and ": ", so that a word found in the rest was not merely part of
      // the prefix. The min keeps substr from throwing on a line shorter than that.
      const std::string text = line.substr(std::min(line.size(), cls.size() + 2));
      const bool namesArgument =
          std::any_of(words.begin(), words.end(), [&](const auto& w) { return hasWord(text, w); });
      // The order of these branches matters: the first that fits decides. Lines of other origin
      // and empty names are caught before the fixed forms can excuse them.
      if (line.rfind(cls + ": ", 0) != 0) {
        why = "not the object's own";
      } else if (line.find("-nan") != std::string::npos || line.find("\"\"") != std::string::npos) {
        why = "an empty name or -nan";
      } else if (line.find("2147483647") != std::string::npos && !explained &&
                 line.find("taken as 2147483647") == std::string::npos) {
        // "could not allocate 2147483647 boids" passes only after a "taken as 2147483647" line in
        // the same row. This test stands before the fixed forms, which would otherwise let that
        // line through by itself.
        why = "a count nobody typed";
      } else if (referenceText(text) ||
                 text.rfind(kDoesnt.substr(2) + "\"" + selector + "\"", 0) == 0) {
        // their forms are fixed, and they name the selector
      } else if (!words.empty() && !namesArgument) {
        // For "speed foo" a line has to contain foo as a word of its own; naming speed alone is
        // not enough.
        why = "names nothing typed";
      } else if (words.empty() && !selector.empty() && !hasWord(text, selector)) {
        why = "does not name the message";
      }
      // Set after the line has been judged, so it affects the lines that follow in this row.
      explained = explained || line.find("taken as 2147483647") != std::string::npos;
      if (!why.empty()) {
        // Records the failure without ending the test, so the remaining lines and rows are still
        // checked.
        ADD_FAILURE() << describe(row) << ": " << why << ": " << line;
        ++faults;
      }
    }
  }
}

}  // namespace
}  // namespace flockpdtest
