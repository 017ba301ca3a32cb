// Atoms: what the core reads and makes of them.
#pragma once

#include <string>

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

}  // namespace flockhost::host
