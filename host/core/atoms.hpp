// Atoms: what the core reads and makes of them.
#pragma once

#include "jitapi.h"

namespace flockhost::host {

bool isNumber(const t_atom& a);
// A float truncated toward zero into the 64-bit range (NaN gives 0).
t_atom_long truncateToLong(double v);
t_atom atomLong(t_atom_long v);
t_atom atomFloat(double v);
t_atom atomSym(t_symbol* s);

}  // namespace flockhost::host
