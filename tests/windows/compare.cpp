/*
 * Checks two captured outputs line by line, and two sin/cos probes bit by bit, then words the
 * results for a report. angleSources turns the script into a map of instance names, from which
 * compareOutputs works out the fields of a line that may hold angles; compareLine tests those
 * through angleUlps and the rest as text. The layout of a matrix is carried from its header line
 * to the indented lines after it, so lines must be visited in order. compareTrig walks both probes
 * in step and gives up at the first pair that does not match. The describe functions read finished
 * results.
 */
#include "compare.hpp"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>
#include <sstream>

#include "params.hpp"

namespace wincompare {
namespace {

constexpr size_t kTrigExamples = 3;

// Empty parts are kept and there is at least one part: "a  b" split on a space gives "a", "", "b",
// and an empty text gives one empty part. outputLines and the field counts of the angle layouts
// rely on this.
std::vector<std::string> splitOn(std::string_view text, char sep) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (size_t at; (at = text.find(sep, start)) != std::string_view::npos; start = at + 1) {
    parts.emplace_back(text.substr(start, at - start));
  }
  parts.emplace_back(text.substr(start));
  return parts;
}

std::vector<std::string> words(std::string_view line) {
  std::istringstream in{std::string(line)};
  std::vector<std::string> all;
  for (std::string w; in >> w;) all.push_back(w);
  return all;
}

// The lines of an output; a last line without its newline is marked, so that it differs
// from the same line with one.
std::vector<std::string> outputLines(std::string_view text) {
  std::vector<std::string> lines = splitOn(text, '\n');
  // "a\n" splits into "a" and "", so the empty tail means the text ended with a newline. An empty
  // output ends up with no lines.
  if (lines.back().empty()) {
    lines.pop_back();
  } else {
    lines.back() += " <no newline at end>";
  }
  return lines;
}

// The whole text must be consumed, so "1.5x" and an empty field fail, as does a value out of range
// for T.
template <class T>
bool parseNumber(const std::string& text, T& value) {
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value);
  return ec == std::errc() && ptr == end;
}

// Spacing just above |x|; at a power of two this is the wider of the two neighbouring gaps. An
// infinite x would give NaN, so angleUlps rules that out first.
double ulpOf(double x) {
  x = std::fabs(x);
  return std::nextafter(x, std::numeric_limits<double>::infinity()) - x;
}

double ulpOf(float x) {
  x = std::fabs(x);
  return static_cast<double>(std::nextafter(x, std::numeric_limits<float>::infinity()) - x);
}

// Position of a finite value among all values of its type, so that neighbours differ by 1.
template <class T, class Bits>
int64_t ordinal(T value) {
  const auto bits = std::bit_cast<Bits>(value);
  constexpr Bits kSign = Bits{1} << (sizeof(Bits) * 8 - 1);
  // Without the sign bit, IEEE bit patterns rise by 1 from each value to the next, even across a
  // change of exponent. Negating them for negative values makes -0 and +0 both 0, and the count
  // runs on through zero.
  const auto magnitude = static_cast<int64_t>(bits & ~kSign);
  return (bits & kSign) ? -magnitude : magnitude;
}

double printedUlps(double a, double b, bool float32) {
  const int64_t d = float32 ? ordinal<float, uint32_t>(static_cast<float>(a)) -
                                  ordinal<float, uint32_t>(static_cast<float>(b))
                            : ordinal<double, uint64_t>(a) - ordinal<double, uint64_t>(b);
  return std::fabs(static_cast<double>(d));
}

// Where the angles sit in the line being compared: the count of space-separated fields the
// line must have, and how many of its last fields are angles.
struct AngleFields {
  size_t fields = 0;
  size_t angles = 0;
  bool float32 = false;
};

// A list from a list object's outlet 0 in mode 2: NAME 0: list INDEX, then 3 x dim values.
AngleFields listAngles(const std::vector<std::string>& fields,
                       const std::map<std::string, AngleSource>& sources) {
  // An empty layout has no angles, which makes compareLine demand identical text.
  if (fields.size() < 3 || fields[1] != "0:" || fields[2] != "list") return {};
  const auto it = sources.find(fields[0]);
  if (it == sources.end() || it->second.matrix) return {};
  const int dim = it->second.dim;
  // For dim 3 that is 4 + 9 = 13 fields with angles in the last 2; for dim 2, 10 fields with an
  // angle in the last.
  return {static_cast<size_t>(3 + 1 + 3 * dim), static_cast<size_t>(dim - 1), false};
}

// The cells that follow a matrix header from a matrix object's outlet 0 with the mode-2
// planes: "  COORDS: " then 3 x dim float32 values.
AngleFields matrixAngles(const std::vector<std::string>& header,
                         const std::map<std::string, AngleSource>& sources) {
  if (header.size() < 5 || header[1] != "0:" || header[2] != "jit_matrix" ||
      header[3] != "float32") {
    return {};
  }
  const auto it = sources.find(header[0]);
  if (it == sources.end() || !it->second.matrix) return {};
  const int dim = it->second.dim;
  // The plane count must be 9 for dim 3 or 6 for dim 2; a matrix with other planes gets no
  // freedom.
  if (header[4] != std::to_string(3 * dim)) return {};
  // The two leading spaces split into two empty fields and the coordinates are the third, so dim 3
  // gives 3 + 9 = 12 fields.
  return {static_cast<size_t>(3 + 3 * dim), static_cast<size_t>(dim - 1), true};
}

// The counts and maxima may be partly filled when a later field fails, so they count only if equal
// is true.
struct LineResult {
  bool equal = false;
  size_t angleValues = 0;
  double maxAngleUlps = 0.0;
  double maxPrintedUlps = 0.0;
};

// Each early return after the first leaves equal false, so a single bad field rejects the line.
LineResult compareLine(const std::string& a, const std::string& b, const AngleFields& where) {
  LineResult r;
  if (a == b) {
    r.equal = true;
    return r;
  }
  if (where.angles == 0) return r;
  const std::vector<std::string> fa = splitOn(a, ' ');
  const std::vector<std::string> fb = splitOn(b, ' ');
  if (fa.size() != where.fields || fb.size() != where.fields) return r;
  const size_t firstAngle = where.fields - where.angles;
  for (size_t i = 0; i < where.fields; ++i) {
    if (fa[i] == fb[i]) continue;
    if (i < firstAngle) return r;
    double va = 0.0;
    double vb = 0.0;
    // Parsing straight to float rounds the decimal text once, to the value that was printed;
    // widening it to double is then exact.
    if (where.float32) {
      float f1 = 0.0f;
      float f2 = 0.0f;
      if (!parseNumber(fa[i], f1) || !parseNumber(fb[i], f2)) return r;
      va = f1;
      vb = f2;
    } else if (!parseNumber(fa[i], va) || !parseNumber(fb[i], vb)) {
      return r;
    }
    if (va == vb) return r;  // one value printed two ways is no rounding difference
    const double ulps = angleUlps(va, vb, where.float32);
    // Written as a negation so that a NaN would be rejected too.
    if (!(ulps <= kAngleUlps)) return r;
    ++r.angleValues;
    r.maxAngleUlps = std::max(r.maxAngleUlps, ulps);
    r.maxPrintedUlps = std::max(r.maxPrintedUlps, printedUlps(va, vb, where.float32));
  }
  r.equal = true;
  return r;
}

std::string shortest(double v) {
  char buf[64];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  return ec == std::errc() ? std::string(buf, end) : std::string("?");
}

// No prefix and no leading zeros: 1.0 becomes 3ff0000000000000 and 0.0 becomes 0. parseBits reads
// the same form back.
std::string hexBits(double v) {
  char buf[24];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, std::bit_cast<uint64_t>(v), 16);
  return ec == std::errc() ? std::string(buf, end) : std::string("?");
}

bool parseBits(const std::string& text, double& value) {
  uint64_t bits = 0;
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, bits, 16);
  if (ec != std::errc() || ptr != end) return false;
  value = std::bit_cast<double>(bits);
  return true;
}

// A few ulps as such; more as a relative difference, which reads better.
std::string ulpsText(double a, double b) {
  const double n = printedUlps(a, b, false);
  if (n > 1000.0) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.2g", std::fabs(a - b) / std::fabs(a));
    return std::string("relative difference ") + buf;
  }
  return shortest(n) + (n == 1.0 ? " ulp" : " ulps");
}

double trigUlps(const TrigDifference& d) {
  return std::max(printedUlps(d.onLinux.sin, d.onWindows.sin, false),
                  printedUlps(d.onLinux.cos, d.onWindows.cos, false));
}

std::string describeValue(const char* what, double onLinux, double onWindows) {
  // Comparing bits tells 0.0 from -0.0, which == would not. The empty result lets describe join
  // sin and cos without a test.
  if (std::bit_cast<uint64_t>(onLinux) == std::bit_cast<uint64_t>(onWindows)) return "";
  return std::string(" ") + what + " Linux " + shortest(onLinux) + ", Windows " +
         shortest(onWindows) + " (" + ulpsText(onLinux, onWindows) + ")";
}

std::string describe(const TrigDifference& d) {
  return "draw " + std::to_string(d.onLinux.raw) + ", angle " + shortest(d.onLinux.angle) + ":" +
         describeValue("sin", d.onLinux.sin, d.onWindows.sin) +
         describeValue("cos", d.onLinux.cos, d.onWindows.cos);
}

}  // namespace

std::map<std::string, AngleSource> angleSources(std::string_view script) {
  static const std::map<std::string, AngleSource> kFlockClasses = {
      {"flock3d", {false, 3}},
      {"flock2d", {false, 2}},
      {"jit.flock3d", {true, 3}},
      {"jit.flock2d", {true, 2}},
  };
  std::map<std::string, AngleSource> sources;
  for (std::string line : splitOn(script, '\n')) {
    // The comment is cut before the words are read, so a commented-out obj line creates no entry.
    if (const size_t hash = line.find('#'); hash != std::string::npos) line.resize(hash);
    std::vector<std::string> w = words(line);
    // Drops "repeat" and its count, so "repeat 1 obj j jit.flock3d" is read from "obj" on.
    if (w.size() >= 2 && w[0] == "repeat") w.erase(w.begin(), w.begin() + 2);
    if (w.size() < 3 || w[0] != "obj") continue;
    const auto cls = kFlockClasses.find(w[2]);
    if (cls != kFlockClasses.end()) sources[w[1]] = cls->second;
  }
  return sources;
}

// Takes the gap in degrees, subtracts what rounding can explain, and divides by one atan2 ulp
// scaled to degrees. Near 63.4 the printed step is 2^-47 and one atan2 ulp spans about 1.8 steps,
// so values 4 steps apart give (4 - 1) / 1.8, about 1.7, and pass.
double angleUlps(double a, double b, bool float32) {
  if (a == b) return 0.0;
  if (!std::isfinite(a) || !std::isfinite(b)) return std::numeric_limits<double>::infinity();
  const double k = flock::kRadToDeg;
  const double big = std::max(std::fabs(a), std::fabs(b));
  // Each side's conversion rounds by at most half an ulp of its result: one ulp in all.
  double slack = ulpOf(big);
  // The float step dwarfs the double one: neighbouring floats give a gap of 0, while two steps
  // apart leaves nearly a whole float step, far beyond kAngleUlps.
  if (float32) slack += ulpOf(static_cast<float>(big));
  const double gap = std::max(0.0, std::fabs(a - b) - slack);
  return gap / (ulpOf(big / k) * k);
}

Comparison compareOutputs(const std::map<std::string, AngleSource>& sources,
                          std::string_view linuxOut, std::string_view windowsOut) {
  const std::vector<std::string> a = outputLines(linuxOut);
  const std::vector<std::string> b = outputLines(windowsOut);
  Comparison c;
  c.linuxLines = a.size();
  c.windowsLines = b.size();
  AngleFields cells;  // the angle layout of the matrix whose cells are being printed
  // Runs to the longer output. A line past the end of one side gets a default LineResult, so it
  // counts as different even if the other side's line is empty.
  for (size_t i = 0; i < std::max(a.size(), b.size()); ++i) {
    const std::string& la = i < a.size() ? a[i] : std::string();
    const std::string& lb = i < b.size() ? b[i] : std::string();
    const std::vector<std::string> fields = splitOn(la, ' ');
    const bool cell = la.rfind("  ", 0) == 0;
    // Each line that is not indented replaces the layout, with an empty one unless it is a fitting
    // matrix header. Cells after some other message therefore get no freedom.
    if (!cell) cells = matrixAngles(fields, sources);
    const LineResult r = i < a.size() && i < b.size()
                             ? compareLine(la, lb, cell ? cells : listAngles(fields, sources))
                             : LineResult{};
    if (r.equal) {
      ++c.equalLines;
      if (r.angleValues > 0) ++c.angleLines;
      c.angleValues += r.angleValues;
      c.maxAngleUlps = std::max(c.maxAngleUlps, r.maxAngleUlps);
      c.maxPrintedUlps = std::max(c.maxPrintedUlps, r.maxPrintedUlps);
    } else if (c.firstDifference == 0) {
      // The first difference is kept, as i + 1 because 0 stands for none. The loop goes on so that
      // equalLines covers the whole output.
      c.firstDifference = i + 1;
      c.linuxLine = la;
      c.windowsLine = lb;
    }
  }
  return c;
}

std::string describe(const Comparison& c) {
  std::ostringstream s;
  if (!c.same()) {
    s << "differ from line " << c.firstDifference << " (" << c.equalLines << " of "
      << std::max(c.linuxLines, c.windowsLines) << " lines equal): Linux \"" << c.linuxLine
      << "\", Windows \"" << c.windowsLine << "\"";
  } else if (c.angleValues == 0) {
    // One count serves both sides, since a missing line would already have set firstDifference.
    s << "identical (" << c.linuxLines << " lines)";
  } else {
    s << "equal within the atan2 freedom (" << c.linuxLines << " lines; " << c.angleValues
      << " angles in " << c.angleLines << " lines differ by at most " << shortest(c.maxPrintedUlps)
      << (c.maxPrintedUlps == 1.0 ? " ulp" : " ulps") << " of the printed value)";
  }
  return s.str();
}

bool parseTrigLine(std::string_view line, TrigSample& sample) {
  const std::vector<std::string> w = words(line);
  // The fields are filled from left to right, so a failure can leave sample partly changed. The
  // comma expression stores the variant last and yields true.
  return w.size() == 5 && parseNumber(w[1], sample.raw) && parseBits(w[2], sample.angle) &&
         parseBits(w[3], sample.sin) && parseBits(w[4], sample.cos) &&
         (sample.variant = w[0], true);
}

std::string formatTrigLine(const TrigSample& sample) {
  return sample.variant + " " + std::to_string(sample.raw) + " " + hexBits(sample.angle) + " " +
         hexBits(sample.sin) + " " + hexBits(sample.cos);
}

bool TrigComparison::same() const {
  if (!valid) return false;
  for (const auto& [variant, n] : sinDiffers) {
    if (n != 0) return false;
  }
  for (const auto& [variant, n] : cosDiffers) {
    if (n != 0) return false;
  }
  return true;
}

TrigComparison compareTrig(std::string_view linuxProbe, std::string_view windowsProbe) {
  const std::vector<std::string> a = outputLines(linuxProbe);
  const std::vector<std::string> b = outputLines(windowsProbe);
  TrigComparison c;
  // If the lengths differ or there are no lines, the loop is not entered and the maps stay empty.
  c.valid = a.size() == b.size() && !a.empty();
  for (size_t i = 0; c.valid && i < a.size(); ++i) {
    TrigSample sa;
    TrigSample sb;
    if (!parseTrigLine(a[i], sa) || !parseTrigLine(b[i], sb) || sa.variant != sb.variant ||
        sa.raw != sb.raw ||
        std::bit_cast<uint64_t>(sa.angle) != std::bit_cast<uint64_t>(sb.angle)) {
      c.valid = false;
      break;
    }
    ++c.angles[sa.variant];
    const bool sinDiffers = std::bit_cast<uint64_t>(sa.sin) != std::bit_cast<uint64_t>(sb.sin);
    const bool cosDiffers = std::bit_cast<uint64_t>(sa.cos) != std::bit_cast<uint64_t>(sb.cos);
    // Adding false still creates the entry, as does taking examples before the continue. describe
    // reads these maps with at(), which would throw on a missing variant.
    c.sinDiffers[sa.variant] += sinDiffers;
    c.cosDiffers[sa.variant] += cosDiffers;
    auto& examples = c.examples[sa.variant];
    if (!sinDiffers && !cosDiffers) continue;
    if (examples.size() < kTrigExamples) examples.push_back({sa, sb});
    const auto largest = c.largest.find(sa.variant);
    // The strict comparison keeps the earliest of equally large differences.
    if (largest == c.largest.end() || trigUlps(largest->second) < trigUlps({sa, sb})) {
      c.largest[sa.variant] = {sa, sb};
    }
  }
  return c;
}

std::vector<std::string> describe(const TrigComparison& c) {
  if (!c.valid) return {"the two probes do not list the same seeding angles"};
  std::vector<std::string> lines;
  for (const auto& [variant, n] : c.angles) {
    lines.push_back(variant + ": " + std::to_string(n) + " seeding angles, sin differs on " +
                    std::to_string(c.sinDiffers.at(variant)) + ", cos on " +
                    std::to_string(c.cosDiffers.at(variant)));
    const auto& examples = c.examples.at(variant);
    for (const TrigDifference& d : examples) lines.push_back("  e.g. " + describe(d));
    const auto largest = c.largest.find(variant);
    // The largest difference gets its own line unless its draw is already among the examples, as
    // it is when a variant has no more than kTrigExamples differences.
    if (largest != c.largest.end() &&
        std::none_of(examples.begin(), examples.end(), [&](const TrigDifference& d) {
          return d.onLinux.raw == largest->second.onLinux.raw;
        })) {
      lines.push_back("  furthest apart: " + describe(largest->second));
    }
  }
  return lines;
}

}  // namespace wincompare
