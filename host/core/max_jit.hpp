// The max_jit_* entries as every host runs them: the extension of a Max class that wraps a
// Jitter class (its matrix inlets and outlets, attribute messages, the matrix handling).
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

// The extension's part of message handling; false when it does not take the message.
bool maxJitReceive(MaxClass& cls, t_object* x, long inlet, t_symbol* selector, long argc,
                   const t_atom* argv);
// Releases what a destructor left of the extension.
void maxJitCleanup(t_object* x);

// A matrix arriving at matrix inlet INLET, in whichever form its host has (a jit_matrix
// message naming one, Pd's matrix message or arrays): the input's matrix is filled first
// (shaped with matrixSetInfo, then its data written), then matrixArrived runs the object.
Matrix* matrixInput(t_object* x, long inlet);  // null: no such matrix input
void matrixArrived(t_object* x, long inlet);
long matrixOutputCount(const t_object* x);

}  // namespace flockhost::host
