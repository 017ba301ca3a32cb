// The built-in objects besides the matrix: the matrix-operator adornment (jit_mop), its
// inputs and outputs (jit_mop_io, each holding an instance's matrix) and the lists of
// matrices (jit_list) it answers with.
#pragma once

#include <span>
#include <vector>

#include "jitapi.h"

namespace flockhost::host {

struct Matrix;

struct Io {
  t_jit_object header{};
  std::vector<t_symbol*> types;  // element types allowed; empty: any
  long dimlink = 1, typelink = 1, planelink = 1;
  Matrix* matrix = nullptr;  // owned (an instance's adornment only)
};

struct Mop {
  t_jit_object header{};
  std::vector<Io*> inputs, outputs;  // owned
  void* inputList = nullptr;         // owned lists of the matrices
  void* outputList = nullptr;
};

Mop* newMop(long inputs, long outputs);
// An instance's adornment: the template's ios with a matrix each.
Mop* instantiateMop(const Mop& templ);
void freeMop(Mop* mop);
void* mopMethod(Mop* mop, t_symbol* name, void* const* p);

bool ioAttr(Io* io, t_symbol* name, long** field);
bool ioAllows(const Io* io, t_symbol* type);
void* ioMethod(Io* io, t_symbol* name, void* const* p);

// A list of ITEMS, which it does not own.
void* newListObject(std::span<void* const> items);
void freeList(void* list);
void* listMethod(void* list, t_symbol* name, void* const* p);

}  // namespace flockhost::host
