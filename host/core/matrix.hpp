// Matrices (jit_matrix): their element types, shapes and data, named so that a message can
// carry one, and the methods a plug-in calls on them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "jitapi.h"

namespace flockhost::host {

struct Matrix;
struct Io;

size_t elementSize(t_symbol* type);  // 0 for an unknown type
// Gives FN(value) for the element of TYPE at P, VALUE in the type's C type (uint8_t, int32_t,
// float, double; a type not known reads as float64).
template <class Fn>
auto readElement(t_symbol* type, const char* p, Fn&& fn) {
  if (type == _jit_sym_char) {
    uint8_t v;
    std::memcpy(&v, p, sizeof v);
    return fn(v);
  }
  if (type == _jit_sym_long) {
    int32_t v;
    std::memcpy(&v, p, sizeof v);
    return fn(v);
  }
  if (type == _jit_sym_float32) {
    float v;
    std::memcpy(&v, p, sizeof v);
    return fn(v);
  }
  double v;
  std::memcpy(&v, p, sizeof v);
  return fn(v);
}

// Null when the info is refused. PADDED: strides of INFO above the packed ones are kept.
Matrix* newMatrixObject(const MatrixInfo* info, bool padded = false);
// The matrix of an adornment's input or output: one plane of TYPE, every size 1 in DIMS
// dimensions. IO owns it (it is not for jit_object_free); with TYPED it keeps to the element
// types IO allows.
Matrix* newIoMatrix(t_symbol* type, int32_t dims, Io* io, bool typed);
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
// The matrix's answer to jit_object_method (P: the pointer-sized arguments), null for a
// method it does not have.
void* matrixMethod(Matrix* m, t_symbol* name, void* const* p);

// Calls FN(cell, at) for every cell in memory order (first dimension fastest): CELL is the
// cell's first byte, AT its coordinates.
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

}  // namespace flockhost::host
