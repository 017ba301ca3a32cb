// The entries of jitapi.h, in one list for the two sides of the jitlib library: MaxAPI holds
// their code (beside the host's state, which they share with the Max entries) and hands
// jitlib one table of them; jitlib's entries call through it.
#pragma once

#include "jitapi.h"

// X(result, name, parameters, arguments)
#define FLOCK_JITLIB_ENTRIES(X)                                                                  \
  X(t_jit_err, jit_error_code, (void* x, t_jit_err code), (x, code))                             \
  X(void*, jit_class_new,                                                                        \
    (const char* name, method constructor, method destructor, int32_t size, long zero),          \
    (name, constructor, destructor, size, zero))                                                 \
  X(t_jit_err, jit_class_register, (void* c), (c))                                               \
  X(void*, jit_class_findbyname, (t_symbol * name), (name))                                      \
  X(t_jit_err, jit_class_addadornment, (void* c, void* adornment), (c, adornment))               \
  X(t_jit_err, jit_class_addattr, (void* c, void* attr), (c, attr))                              \
  X(t_jit_err, jit_class_addmethod, (void* c, method m, const char* name, long type, long zero), \
    (c, m, name, type, zero))                                                                    \
  X(void*, jit_object_alloc, (void* c), (c))                                                     \
  X(t_jit_err, jit_object_free, (void* x), (x))                                                  \
  X(void*, jit_object_new_imp,                                                                   \
    (t_symbol * classname, void* p1, void* p2, void* p3, void* p4, void* p5, void* p6, void* p7, \
     void* p8),                                                                                  \
    (classname, p1, p2, p3, p4, p5, p6, p7, p8))                                                 \
  X(void*, jit_object_method_imp,                                                                \
    (void* x, t_symbol* method, void* p1, void* p2, void* p3, void* p4, void* p5, void* p6,      \
     void* p7, void* p8),                                                                        \
    (x, method, p1, p2, p3, p4, p5, p6, p7, p8))                                                 \
  X(t_jit_err, jit_attr_setlong, (void* x, t_symbol* name, t_atom_long value), (x, name, value)) \
  X(t_jit_err, jit_attr_setfloat, (void* x, t_symbol* name, double value), (x, name, value))     \
  X(t_atom_long, jit_attr_getlong, (void* x, t_symbol* name), (x, name))                         \
  X(double, jit_attr_getfloat, (void* x, t_symbol* name), (x, name))                             \
  X(t_jit_err, jit_object_attr_set, (void* x, t_symbol* name, long argc, t_atom* argv),          \
    (x, name, argc, argv))                                                                       \
  X(t_jit_err, jit_object_attr_get, (void* x, t_symbol* name, long* argc, t_atom* argv),         \
    (x, name, argc, argv))                                                                       \
  X(t_atom_long, jit_atom_getlong, (const t_atom* a), (a))                                       \
  X(double, jit_atom_getfloat, (const t_atom* a), (a))                                           \
  X(t_jit_err, jit_atom_setsym, (t_atom * a, t_symbol * s), (a, s))                              \
  X(t_jit_err, jit_atom_setlong, (t_atom * a, t_atom_long v), (a, v))                            \
  X(t_jit_err, jit_atom_setfloat, (t_atom * a, double v), (a, v))                                \
  X(void*, jit_getbytes, (size_t size), (size))                                                  \
  X(void, jit_freebytes, (void* p, size_t size), (p, size))                                      \
  X(uint32_t, jit_rand, (), ())                                                                  \
  X(double, jit_math_sqrt, (double x), (x))                                                      \
  X(double, jit_math_sin, (double x), (x))                                                       \
  X(double, jit_math_cos, (double x), (x))                                                       \
  X(double, jit_math_atan2, (double y, double x), (y, x))                                        \
  X(void*, max_jit_classex_setup, (long offset), (offset))                                       \
  X(t_jit_err, max_jit_classex_mop_wrap, (void* handle, void* jitclass, long flags),             \
    (handle, jitclass, flags))                                                                   \
  X(t_jit_err, max_jit_classex_standard_wrap, (void* handle, void* jitclass, long flags),        \
    (handle, jitclass, flags))                                                                   \
  X(void, max_addmethod_usurp_low, (method f, const char* name), (f, name))                      \
  X(void*, max_jit_obex_new, (void* maxclass, t_symbol* jitclassname), (maxclass, jitclassname)) \
  X(void*, max_jit_obex_jitob_get, (void* x), (x))                                               \
  X(void*, max_jit_obex_adornment_get, (void* x, t_symbol* classname), (x, classname))           \
  X(t_jit_err, max_jit_mop_setup_simple, (void* x, void* jitob, long argc, t_atom* argv),        \
    (x, jitob, argc, argv))                                                                      \
  X(long, max_jit_attr_args, (void* x, short argc, t_atom* argv), (x, argc, argv))               \
  X(long, max_jit_mop_getoutputmode, (void* x), (x))                                             \
  X(t_jit_err, max_jit_mop_outputmatrix, (void* x), (x))                                         \
  X(void, max_jit_mop_assist, (void* x, void* box, long kind, long index, char* text),           \
    (x, box, kind, index, text))                                                                 \
  X(void, max_jit_mop_free, (void* x), (x))                                                      \
  X(void, max_jit_obex_free, (void* x), (x))

struct FlockJitlibEntries {
#define FLOCK_JITLIB_MEMBER(result, name, parameters, arguments) result(*name) parameters;
  FLOCK_JITLIB_ENTRIES(FLOCK_JITLIB_MEMBER)
#undef FLOCK_JITLIB_MEMBER
};

// MaxAPI's one export for jitlib, beside the entries of maxapi.h.
extern "C" HOST_API const FlockJitlibEntries* flockhost_jitlib_entries(void);
