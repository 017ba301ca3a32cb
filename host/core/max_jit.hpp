// The Max-side wrapper of matrix objects, as every host runs it.
#pragma once

#include "classes.hpp"

namespace flockhost::host {

struct JitClass;
struct Matrix;

// What max_jit_classex_setup starts for a Max class.
struct ClassEx {
  long offset = 0;  // of the extension pointer in the wrapper record
  JitClass* jitclass = nullptr;
  long mopFlags = 0;
  bool standard = false;
};

// The wrapper's part of message handling; false when it does not take the message.
bool wrapperReceive(MaxClass& cls, t_object* x, long inlet, t_symbol* selector, long argc,
                    const t_atom* argv);
// Releases what a destructor left of the wrapper's extension.
void wrapperCleanup(MaxClass& cls, t_object* x);

// A matrix arriving at a matrix inlet in a host's own form: the host fills the input's matrix
// (shape it with matrixSetInfo, then write its data), then hands it on.
Matrix* wrapperInputMatrix(t_object* x, long inlet);  // null: no such matrix input
void wrapperInputArrived(t_object* x, long inlet);
// The matrix behind matrix outlet INDEX (0 leftmost), or null.
const Matrix* wrapperOutputMatrix(const t_object* x, long index);
long wrapperOutputCount(const t_object* x);

}  // namespace flockhost::host
