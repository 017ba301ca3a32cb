// Script inputs: text taken as it is, or a script built from choices.
#include "script_input.hpp"

#include <array>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string_view>
#include <vector>

#include "byte_reader.hpp"
#include "flockhost/runner.hpp"
#include "flockhost/testing.hpp"
#include "param_faces.hpp"

namespace flockfuzz {

namespace {

// Turns a fuzz input into a patch script, runs it through flockhost and aborts on an unexpected
// exit status or on certain error texts in the output. scriptFromInput looks at the first byte: it
// either hands the rest to generatedScript, which joins fragments from the tables line by line, or
// passes the whole input to boundedText, which copies it with large repeat counts cut. These four
// object names are shared by the generated lines, so that a later line can connect, message or
// free what an earlier one made.
constexpr const char* kNames[] = {"a", "b", "c", "d"};
constexpr const char* kClasses[] = {"flock3d", "flock2d", "jit.flock3d", "jit.flock2d",
                                    "kelp.jit.flockrender"};

// Every message and attribute name the five objects and the host's wrapper take, and a few
// that nothing takes: the list objects' messages from their table, the rest here.
constexpr std::array<const char*, 4> kTypedSelectors = {"bang", "list", "int", "float"};
// clang-format off
constexpr std::array<const char*, 32> kOtherSelectors = {
    "assist", "set", "centerPt", "outputmode", "outputmatrix", "jit_matrix", "scale",
    "normalize", "getnumber", "getmode", "getneighbors", "getflyrect", "getminspeed", "getcenterPt",
    "getattractpt", "getset_pos", "getset_dir", "getset_speed", "getset_speedinv", "getset",
    "getinertia", "getscale", "getnormalize", "getoutputmode", "get", "getget", "matrix_calc",
    "anything", "lock", "types", "nosuch", "Number"};
// clang-format on
constexpr auto kSelectors =
    flockplugin::joinNames(kTypedSelectors, flockplugin::kListMessageNames, kOtherSelectors);

// clang-format off
constexpr const char* kIntegers[] = {
    "0", "1", "-1", "2", "3", "4", "5", "7", "9", "12", "20", "96", "100", "300", "1000", "32767",
    "32768", "65535", "2147483647", "-2147483648", "2147483648", "-2147483649", "4294967296",
    "9223372036854775807", "-9223372036854775808", "99999999999999999999", "+5", "-0"};
// clang-format on

// clang-format off
constexpr const char* kFloats[] = {
    "0.0", "-0.0", "0.5", "-0.5", "1e-6", "1e-7", "1e-320", "0.25", "0.0625", "3.7", "7.5", "-2.9",
    "1e300", "-1e300", "1.7976931348623157e308", "inf", "-inf", "nan", "2147483648.5",
    "-2147483649.0", "9.3e18", "1e19", "100.0", "0.1", "1e-300"};
// clang-format on

// clang-format off
constexpr const char* kSymbols[] = {
    "@number", "@mode", "@flyrect", "@scale", "@normalize", "@outputmode", "@neighbors", "@set",
    "@nosuch", "@", "x", "set", "bang", "matrix_1", "matrix_2", "jit_matrix", "@@", "-", "e5", "1e",
    "+", ".5."};
// clang-format on

std::string randomWord(ByteReader& r) {
  std::string w;
  const size_t n = 1 + r.pick(8);
  for (size_t i = 0; i < n; ++i) {
    // Printable, no white space and no comment sign.
    char c = static_cast<char>('!' + r.pick(94));
    // Offsets 0 to 93 from '!' reach '~' in ASCII. '#' would start a comment and hide the rest of
    // the line, so it becomes '_'.
    if (c == '#') c = '_';
    w += c;
  }
  return w;
}

// Tables of integers and floats take two of nine cases each, and the other kinds one each. An
// exhausted reader gives "0", the first integer.
std::string atomToken(ByteReader& r) {
  switch (r.pick(9)) {
    case 0:
    case 1:
      return r.pick(kIntegers);
    case 2:
      return std::to_string(r.range(-40, 40));
    case 3:
      return std::to_string(r.word<int64_t>());
    case 4:
    case 5:
      return r.pick(kFloats);
    case 6: {
      char buf[40];
      // Seventeen significant digits are enough to read back the same finite double. The longest
      // such text, with sign, point and a three-digit exponent, has 24 characters and fits the
      // buffer.
      std::snprintf(buf, sizeof buf, "%.17g", r.word<double>());
      return buf;
    }
    case 7:
      return r.pick(kSymbols);
    default:
      return r.pick(kSelectors);
  }
}

// Each atom brings its own leading space, so the result can be appended straight to a word, and no
// atoms give an empty string.
std::string atoms(ByteReader& r, size_t most) {
  std::string text;
  // The added 1 makes the bound inclusive: a most of 8 allows 0 to 8 atoms.
  const size_t n = r.pick(most + 1);
  for (size_t i = 0; i < n; ++i) {
    text += ' ';
    text += atomToken(r);
  }
  return text;
}

// Five of eight cases use the selector table; the others put a number or a random word where a
// message name belongs.
std::string selector(ByteReader& r) {
  switch (r.pick(8)) {
    case 0:
      return r.pick(kIntegers);
    case 1:
      return r.pick(kFloats);
    case 2:
      return randomWord(r);
    default:
      return r.pick(kSelectors);
  }
}

// Creation arguments: numbers, or attribute arguments for the matrix objects.
std::string creationArgs(ByteReader& r) {
  std::string text;
  const size_t groups = r.pick(4);
  for (size_t g = 0; g < groups; ++g) {
    if (r.pick(2) == 0) {
      text += ' ';
      text += atomToken(r);
    } else {
      const std::string_view name = r.pick(kSelectors);
      // Any selector can follow the '@', including ones that are no attribute, with up to six
      // values after it.
      text += " @" + std::string(name) + atoms(r, 6);
    }
  }
  return text;
}

std::string sendLine(ByteReader& r) {
  return std::string(r.pick(kNames)) + " " + selector(r) + atoms(r, 8);
}

// Eight of the twenty cases fall to the default, a plain message. An exhausted reader takes case
// 0, an obj line.
std::string generatedLine(ByteReader& r) {
  switch (r.pick(20)) {
    case 0:
    case 1:
    case 2:
      return std::string("obj ") + r.pick(kNames) + " " + r.pick(kClasses) + creationArgs(r);
    case 3:
    case 4:
      return "@sched " + sendLine(r);
    case 5:
    case 6:
      // Drawn from 0 to kFuzzMaxRepeat inclusive, since generated scripts do not pass through
      // boundedText.
      return "repeat " + std::to_string(r.pick(kFuzzMaxRepeat + 1)) + " " +
             (r.pick(3) == 0 ? "@sched " : "") + sendLine(r);
    case 7:
    case 8:
      // The ranges begin at -1, so that connections with an invalid index are tried too.
      return std::string("connect ") + r.pick(kNames) + " " + std::to_string(r.range(-1, 3)) + " " +
             r.pick(kNames) + " " + std::to_string(r.range(-1, 2));
    case 9:
      return std::string("assist ") + r.pick(kNames) + (r.pick(2) ? " inlet " : " outlet ") +
             std::to_string(r.range(-2, 4));
    case 10:
      return std::string("free ") + r.pick(kNames);
    case 11:
      // Malformed or odd lines: they stop the run or are nothing.
      return r.pick(2) ? randomWord(r) + atoms(r, 3) : "# " + randomWord(r);
    default:
      return sendLine(r);
  }
}

std::string generatedScript(ByteReader& r) {
  std::string script;
  constexpr int kMaxLines = 48;
  // The reader is checked between lines only, so a line begun on the last bytes is completed from
  // zeros.
  for (int i = 0; i < kMaxLines && !r.empty(); ++i) script += generatedLine(r) + "\n";
  return script;
}

// The newline is left out because boundedText has already split the text at newlines.
bool isBlank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
}

// A text script with its repeat counts bounded; everything else as written. A repeat line is
// found as the script runner finds it: its first two tokens, whatever blanks part them.
std::string boundedText(std::string_view text) {
  std::string script;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    // Without a newline the rest of the text was the last line, and the empty view ends the loop.
    // That line still gets a newline in the copy.
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    size_t at = 0;
    // Each call moves at past one token, so after two calls it marks where the rest of the line
    // begins. At the line's end the token is empty.
    const auto token = [&line, &at] {
      while (at < line.size() && isBlank(line[at])) ++at;
      const size_t start = at;
      while (at < line.size() && !isBlank(line[at])) ++at;
      return line.substr(start, at - start);
    };
    long copies = 0;
    if (token() == "repeat") {
      const std::string_view count = token();
      // std::from_chars takes no plus sign, so a leading one is stepped over to have "+100"
      // bounded like "100".
      const char* first = count.data() + (count.starts_with('+') ? 1 : 0);
      const auto [last, ec] = std::from_chars(first, count.data() + count.size(), copies);
      // Only a token that is a number to its last character is replaced. 9 and
      // 99999999999999999999 both become 8, while "12x" is copied as written.
      if ((ec == std::errc::result_out_of_range ||
           (ec == std::errc() && copies > kFuzzMaxRepeat)) &&
          last == count.data() + count.size()) {
        script += "repeat " + std::to_string(kFuzzMaxRepeat);
        // Copies from just after the count, its blank included: "repeat 100 a bang" becomes
        // "repeat 8 a bang".
        script.append(line.substr(at));
        script += '\n';
        continue;
      }
    }
    script.append(line);
    script += '\n';
  }
  return script;
}

[[noreturn]] void finding(const char* what, const std::string& script) {
  std::fprintf(stderr, "fuzz finding: %s\n--- script ---\n%s--- end ---\n", what, script.c_str());
  std::abort();
}

}  // namespace

std::string scriptFromInput(std::span<const uint8_t> input) {
  // The marker byte is dropped and only the bytes after it make choices. An empty input counts as
  // text and gives an empty script.
  if (!input.empty() && input[0] >= 0x80) {
    ByteReader r(input.subspan(1));
    return generatedScript(r);
  }
  return boundedText(std::string_view(reinterpret_cast<const char*>(input.data()), input.size()));
}

void runScriptInput(std::span<const uint8_t> input, const std::string& pluginDir) {
  const std::string script = scriptFromInput(input);
  const size_t hostLimit = flockhost::testing::setBlockLimit(kFuzzBlockLimit);
  std::ostringstream out;
  std::ostringstream err;
  const int status = flockhost::runScript(script, {pluginDir, 1}, out, err);
  // Restored before the checks, so the limit covers the script run alone.
  flockhost::testing::setBlockLimit(hostLimit);
  if (status != 0 && status != 1) finding("exit status other than 0 and 1", script);
  const std::string printed = out.str();
  // The host reports a block released with another size, or one it never gave: a plug-in
  // lost track of its memory.
  if (printed.find("error: jit_freebytes") != std::string::npos) {
    finding("a block released wrongly", script);
  }
  if (printed.find("constructor gave no new object") != std::string::npos) {
    finding("a constructor gave a record that is no new object", script);
  }
}

}  // namespace flockfuzz
