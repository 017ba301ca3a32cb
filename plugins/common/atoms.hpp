// Typed helpers over the host's atoms, so that the reading rules of message arguments live in
// one place.
#pragma once

#include <cmath>
#include <cstdint>
#include <optional>

#include "maxapi.h"

namespace flockplugin {

// Integer arguments act as 32-bit values. Values outside that range saturate rather than
// wrap, so that a huge count stays huge and a huge index still lands on the last boid.
inline int32_t toInt32(t_atom_long v) {
  if (v > INT32_MAX) return INT32_MAX;
  if (v < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(v);
}

// An integer atom gives its value as a double, a float atom its value; anything else is not
// a number.
inline std::optional<double> atomNumber(const t_atom& a) {
  if (a.a_type == A_LONG) return static_cast<double>(a.a_w.w_long);
  if (a.a_type == A_FLOAT) return a.a_w.w_float;
  return std::nullopt;
}

// A boid index: an integer atom, or a float atom truncated toward zero as the host does for
// declared integer arguments. A symbol or a NaN names no boid.
inline std::optional<int32_t> atomIndex(const t_atom& a) {
  if (a.a_type == A_LONG) return toInt32(a.a_w.w_long);
  if (a.a_type != A_FLOAT || std::isnan(a.a_w.w_float)) return std::nullopt;
  const double v = std::trunc(a.a_w.w_float);
  if (v >= static_cast<double>(INT32_MAX)) return INT32_MAX;
  if (v <= static_cast<double>(INT32_MIN)) return INT32_MIN;
  return static_cast<int32_t>(v);
}

// How a run of atoms fills a run of values.
enum class NonNumber {
  kStops,  // the first atom that is not a number ends the reading
  kSkips,  // such an atom fills nothing; the next atom fills the next value
};

// Fills values[0 .. count) from atoms[0 .. count) in turn; a value whose atom is not read keeps
// what it held. Nothing beyond count atoms is read.
inline void readNumbers(const t_atom* atoms, long count, double* values, NonNumber rule) {
  for (long i = 0; i < count; ++i) {
    const std::optional<double> v = atomNumber(atoms[i]);
    if (v) {
      values[i] = *v;
    } else if (rule == NonNumber::kStops) {
      return;
    }
  }
}

}  // namespace flockplugin
