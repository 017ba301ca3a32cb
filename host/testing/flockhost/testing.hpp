// Test hooks of flockhost's host, in a library of their own that only tests link: matrices and
// matrix lists made to order, for fixtures that call a Jitter object's matrix_calc directly,
// and a look at a matrix's lock state. Everything here is made and released with the ordinary
// calls: free with jit_object_free.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>

#include "jitapi.h"

namespace flockhost::testing {

// A MatrixInfo of TYPE (_jit_sym_float32, ...), PLANES planes and the given sizes.
MatrixInfo matrixInfo(t_symbol* type, int32_t planes, std::initializer_list<int32_t> dims);
// A matrix shaped by INFO (as jit_object_new(_jit_sym_jit_matrix, &info)), or null when the
// info is refused.
void* newMatrix(const MatrixInfo& info);
// A matrix shaped by INFO whose byte strides are those INFO gives wherever they exceed the
// packed ones (rows padded as a real host may pad them), or null when the info is refused.
// A later setinfo of the same type, planes and sizes keeps that layout.
void* newPaddedMatrix(const MatrixInfo& info);
// A matrix that takes any info but whose getdata always gives null.
void* newMatrixWithoutData(const MatrixInfo& info);
// Makes any matrix (an instance's output too) give null from getdata, or gives its data back.
void setMatrixWithoutData(void* matrix, bool withoutData);
// Host blocks (sysmem_*, jit_getbytes, matrix data) above BYTES are refused with null from
// now on; 0 restores the host's own limit. Gives the limit in force before.
size_t setBlockLimit(size_t bytes);
// A list (getindex, getsize) of the given objects, which it does not own; null entries stay.
void* newList(std::initializer_list<void*> items);
// The lock state of a matrix (what lock would give back).
long lockState(void* matrix);
// A matrix as flockhost prints it: the header "jit_matrix TYPE PLANES DIMS..." and one
// line per cell, each line ending in '\n'.
std::string describeMatrix(void* matrix);
// Loads the plug-in of PATCHNAME from DIR once per process (its main runs at first load), so
// that its classes exist. False with *reason set when it cannot.
bool loadPlugin(const std::string& dir, const std::string& patchName, std::string* reason);

}  // namespace flockhost::testing
