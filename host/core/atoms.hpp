// Atoms: what the core reads and makes of them.
#pragma once

#include <string>
#include <vector>

#include "jitapi.h"

namespace flockhost::host {

bool isNumber(const t_atom& a);
// A float truncated toward zero into the 64-bit range (NaN gives 0).
t_atom_long truncateToLong(double v);
t_atom atomLong(t_atom_long v);
t_atom atomFloat(double v);
t_atom atomSym(t_symbol* s);
// An atom as a console text shows what was typed: an integer in full, a float as %g (every
// NaN "nan", whatever its sign bit), a symbol by its name.
std::string atomText(const t_atom& a);

// The host's own mutable copy of a message's atoms: for handlers that take t_atom* (and may
// write to it) and for work that runs after the caller's atoms are gone.
class AtomCopy {
 public:
  AtomCopy(long argc, const t_atom* argv) {
    if (argc > 0 && argv) atoms_.assign(argv, argv + argc);
  }
  long count() const { return static_cast<long>(atoms_.size()); }
  t_atom* data() { return atoms_.empty() ? nullptr : atoms_.data(); }

 private:
  std::vector<t_atom> atoms_;
};

}  // namespace flockhost::host
