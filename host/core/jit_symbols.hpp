// The matrix layer's predefined symbols, each _jit_sym_NAME holding gensym("NAME"), listed once
// for every library that defines them.
#pragma once

// clang-format off
#define FLOCK_JIT_SYMBOLS(X) \
  X(jit_mop) X(jit_matrix) X(jit_attr_offset) X(jit_attr_offset_array) \
  X(char) X(long) X(float32) X(float64) \
  X(dimlink) X(types) X(lock) \
  X(getinfo) X(setinfo) X(getdata) X(getindex) X(getsize) \
  X(getinput) X(getoutput) X(getinputlist) X(getoutputlist) X(matrix_calc)
// clang-format on

#define FLOCK_DEFINE_JIT_SYMBOL(name) t_symbol* _jit_sym_##name = gensym(#name);
