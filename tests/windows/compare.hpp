// Comparing what flockhost printed on Linux with what flockhost.exe printed under Wine.
//
// The outputs must be equal line for line. The one freedom: the angles of the list and matrix
// objects' motion output (mode 2) come from atan2, whose result may differ by two units in the
// last place between the two C runtimes. Those values are compared numerically; every other
// character must be the same.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace wincompare {

inline constexpr double kAngleUlps = 2.0;  // the freedom, in units of atan2's own result

// An object whose output carries atan2 angles: a list object (angles at the end of each
// mode-2 list) or a matrix object (the last planes of a mode-2 flock matrix).
struct AngleSource {
  bool matrix = false;
  int dim = 0;  // 3 spatial, 2 planar; the angles are the last dim - 1 values
};

// Instance name to angle source, from the script's `obj` lines (a name reused for another
// flock object keeps the last one; a name never made a flock object is absent).
std::map<std::string, AngleSource> angleSources(std::string_view script);

// How far apart two printed angles in degrees are, in units in the last place of the atan2
// results they came from, after allowing for the rounding of the conversion to degrees (and,
// for a float32 matrix value, to float32). 0 for equal values; infinity when no pair of atan2
// results could give both.
double angleUlps(double a, double b, bool float32);

struct Comparison {
  size_t linuxLines = 0;
  size_t windowsLines = 0;
  size_t equalLines = 0;        // at the same position, equal or equal within the freedom
  size_t angleLines = 0;        // of those, lines that needed the freedom
  size_t angleValues = 0;       // values that needed it
  double maxAngleUlps = 0.0;    // in ulps of atan2's result, beyond the conversions' rounding
  double maxPrintedUlps = 0.0;  // in ulps of the printed value (double or float32)
  size_t firstDifference = 0;   // 1-based line of the first difference beyond the freedom, or 0
  std::string linuxLine;        // that line in each output ("" past its end)
  std::string windowsLine;

  bool same() const { return firstDifference == 0; }
};

Comparison compareOutputs(const std::map<std::string, AngleSource>& sources,
                          std::string_view linuxOut, std::string_view windowsOut);

// One line for a report: "identical (N lines)", "equal within the atan2 freedom: ...",
// or "differ from line L (M of N lines equal): ...".
std::string describe(const Comparison& c);

// ---- sin and cos on the seeding angles ---------------------------------------------------

// A probe line: VARIANT RAW ANGLE SIN COS, the doubles as the hex of their bits.
struct TrigSample {
  std::string variant;
  uint32_t raw = 0;
  double angle = 0.0;
  double sin = 0.0;
  double cos = 0.0;
};

bool parseTrigLine(std::string_view line, TrigSample& sample);
std::string formatTrigLine(const TrigSample& sample);

struct TrigDifference {
  TrigSample onLinux;
  TrigSample onWindows;
};

struct TrigComparison {
  std::map<std::string, size_t> angles;  // per variant
  std::map<std::string, size_t> sinDiffers;
  std::map<std::string, size_t> cosDiffers;
  std::map<std::string, std::vector<TrigDifference>> examples;  // the first few per variant
  std::map<std::string, TrigDifference> largest;  // the one furthest apart, per variant
  bool valid = true;  // both probes gave the same angles in the same order
  bool same() const;
};

TrigComparison compareTrig(std::string_view linuxProbe, std::string_view windowsProbe);
std::vector<std::string> describe(const TrigComparison& c);

}  // namespace wincompare
