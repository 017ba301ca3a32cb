// Running patch scripts against the list objects and picking their output apart.
#pragma once

#include <gtest/gtest.h>

#include <ostream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "script_run.hpp"

namespace flocktest {

// What differs between the two list objects, as the tests see it.
struct ObjectKind {
  const char* cls;
  int dim;
  const char* flyrectError;
  const char* attractptError;
};

inline const ObjectKind kFlock3d{"flock3d", 3, "error: flock3d: flyrect needs six values",
                                 "error: flock3d: attractPt needs three values"};
inline const ObjectKind kFlock2d{"flock2d", 2, "error: flock2d: flyrect needs four values",
                                 "error: flock2d: attractPt needs two values"};

inline void PrintTo(const ObjectKind& kind, std::ostream* os) {
  *os << kind.cls;
}

inline std::string printName(const testing::TestParamInfo<ObjectKind>& info) {
  return info.param.cls;
}

// A fresh object's dump, as printed from instance NAME, with its mode and count.
inline std::vector<std::string> defaultDump(const ObjectKind& kind, int mode, int number,
                                            const std::string& name = "f") {
  const std::string p = name + " 1: ";
  return {p + "neighbors 2",
          p + "minspeed 0.15",
          p + "maxspeed 0.25",
          p + "center 0.25",
          p + "attract 0.3",
          p + "match 0.1",
          p + "avoid 0.1",
          p + "repel 0.5",
          p + "edgedist 0.5",
          p + "speed 0.1",
          p + "inertia 0.2",
          p + "accel 0.1",
          p + "prefdist 0.25",
          p + (kind.dim == 3 ? "flyrect -1.0 1.0 1.0 -1.0 1.0 -1.0" : "flyrect -1.0 1.0 1.0 -1.0"),
          p + (kind.dim == 3 ? "attractpt 0.0 0.0 0.0" : "attractpt 0.0 0.0"),
          p + "mode " + std::to_string(mode),
          p + "number " + std::to_string(number)};
}

// The default dump with the line of one selector replaced.
inline std::vector<std::string> dumpWith(std::vector<std::string> dump, const std::string& line,
                                         const std::string& name = "f") {
  const std::string selector = tokens(line)[0];
  for (std::string& entry : dump) {
    if (tokens(entry, 2)[0] == selector) entry = name + " 1: " + line;
  }
  return dump;
}

}  // namespace flocktest
