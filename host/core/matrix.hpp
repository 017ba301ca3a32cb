// Matrices, lists and the matrix adornment (jit_mop) with its inputs and outputs.
#pragma once

#include <span>
#include <vector>

#include "jitapi.h"

namespace flockhost::host {

struct Matrix;
struct JitClass;

size_t elementSize(t_symbol* type);  // 0 for an unknown type
// Null when the info is refused. PADDED: strides of INFO above the packed ones are kept.
Matrix* newMatrixObject(const MatrixInfo* info, bool padded = false);
void freeMatrixObject(Matrix* m);
Matrix* findMatrix(t_symbol* name);  // a live matrix of that name, or null
t_symbol* matrixName(const Matrix* m);
const MatrixInfo& matrixInfoOf(const Matrix* m);
t_jit_err matrixSetInfo(Matrix* m, const MatrixInfo& info);
void* matrixData(const Matrix* m);
size_t matrixBytes(const Matrix* m);
t_jit_err copyMatrix(Matrix* to, const Matrix* from);
void setWithoutData(Matrix* m, bool withoutData);
long matrixLock(const Matrix* m);
// Calls FN(cell, planes) for every cell in memory order (first dimension fastest): CELL is
// the cell's first byte, AT its coordinates.
template <class Fn>
void forEachCell(const MatrixInfo& info, const char* data, Fn&& fn) {
  int32_t at[JIT_MATRIX_MAX_DIMCOUNT] = {};
  for (int i = 0; i < info.dimcount; ++i) {
    if (info.dim[i] <= 0) return;
  }
  for (;;) {
    size_t offset = 0;
    for (int i = 0; i < info.dimcount; ++i) {
      offset += static_cast<size_t>(at[i]) * static_cast<size_t>(info.dimstride[i]);
    }
    fn(data + offset, static_cast<const int32_t*>(at));
    int i = 0;
    while (i < info.dimcount && ++at[i] == info.dim[i]) at[i++] = 0;
    if (i == info.dimcount) return;
  }
}

void* newListObject(std::span<void* const> items);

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
void* builtinMethod(void* x, JitClass* cls, t_symbol* name, void* const* p);
void* builtinFree(void* x, JitClass* cls);  // non-null when X was freed
bool ioAttr(Io* io, t_symbol* name, long** field);
// The first allowed type of an io (char when any is).
t_symbol* ioDefaultType(const Io* io);
bool ioAllows(const Io* io, t_symbol* type);

}  // namespace flockhost::host
