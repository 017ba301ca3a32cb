// Atoms: the typed readings of a value and the atom setters.
#include "atoms.hpp"

#include <cmath>
#include <cstdio>
#include <limits>

namespace flockhost::host {

// Moves values between atoms and plain C types. The readings accept an atom of the wrong type, or
// a null pointer in the exported ones, and give 0, while the makers build a fresh atom that the
// exported setters copy over the caller's. The two setter families differ in how they take a null
// atom: atom_set* does nothing, jit_atom_set* returns an error code.
bool isNumber(const t_atom& a) {
  return a.a_type == A_LONG || a.a_type == A_FLOAT;
}

t_atom_long truncateToLong(double v) {
  constexpr double kTop = 9223372036854775808.0;  // 2^63
  if (std::isnan(v)) return 0;
  // Uses >= because 2^63 is exact as a double but one above the largest 64-bit integer, and
  // casting an out-of-range double is undefined.
  if (v >= kTop) return std::numeric_limits<t_atom_long>::max();
  if (v <= -kTop) return std::numeric_limits<t_atom_long>::min();
  return static_cast<t_atom_long>(v);
}

namespace {

std::string numberText(double v) {
  if (std::isnan(v)) return "nan";
  char text[32];
  // Six significant digits, so 0.1234567 reads "0.123457".
  std::snprintf(text, sizeof text, "%g", v);
  return text;
}

}  // namespace

std::string atomText(const t_atom& a) {
  if (a.a_type == A_LONG) return std::to_string(a.a_w.w_long);
  if (a.a_type == A_FLOAT) return numberText(a.a_w.w_float);
  if (a.a_type == A_SYM && a.a_w.w_sym) return a.a_w.w_sym->s_name;
  // Also reached by a symbol atom whose pointer is null.
  return "?";
}

t_atom atomLong(t_atom_long v) {
  t_atom a{};
  a.a_type = A_LONG;
  a.a_w.w_long = v;
  return a;
}

t_atom atomFloat(double v) {
  t_atom a{};
  a.a_type = A_FLOAT;
  a.a_w.w_float = v;
  return a;
}

t_atom atomSym(t_symbol* s) {
  t_atom a{};
  a.a_type = A_SYM;
  a.a_w.w_sym = s;
  return a;
}

}  // namespace flockhost::host

using namespace flockhost::host;

extern "C" {

void atom_setlong(t_atom* a, t_atom_long value) {
  if (a) *a = atomLong(value);
}
void atom_setfloat(t_atom* a, double value) {
  if (a) *a = atomFloat(value);
}
void atom_setsym(t_atom* a, t_symbol* value) {
  if (a) *a = atomSym(value);
}

t_atom_long jit_atom_getlong(const t_atom* a) {
  if (!a) return 0;
  if (a->a_type == A_LONG) return a->a_w.w_long;
  if (a->a_type == A_FLOAT) return truncateToLong(a->a_w.w_float);
  return 0;
}

double jit_atom_getfloat(const t_atom* a) {
  if (!a) return 0.0;
  if (a->a_type == A_FLOAT) return a->a_w.w_float;
  if (a->a_type == A_LONG) return static_cast<double>(a->a_w.w_long);
  return 0.0;
}

t_jit_err jit_atom_setsym(t_atom* a, t_symbol* s) {
  if (!a) return kJitErrInvalidPtr;
  *a = atomSym(s);
  return kJitErrNone;
}
t_jit_err jit_atom_setlong(t_atom* a, t_atom_long v) {
  if (!a) return kJitErrInvalidPtr;
  *a = atomLong(v);
  return kJitErrNone;
}
t_jit_err jit_atom_setfloat(t_atom* a, double v) {
  if (!a) return kJitErrInvalidPtr;
  *a = atomFloat(v);
  return kJitErrNone;
}

}  // extern "C"
