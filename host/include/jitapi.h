/*
 * jitapi.h — the Jitter matrix layer as a plug-in sees it: classes, attributes, matrix
 * adornments, matrices, and the Max-side wrapper of matrix objects.
 *
 * Our own substitute, implemented by each host beside maxapi.h (flockhost's as the jitlib
 * library, libjitlib.so or jitlib.dll). All entries are C; the variadic calls of the matrix layer
 * (jit_object_new, jit_object_method) have fixed pointer-sized entries (_imp) and typed C++
 * wrappers at the end of this header, so that no C varargs cross the boundary. Threads: as in
 * maxapi.h; matrix objects are called one at a time by the host and run on the thread that
 * delivered the message.
 */
#ifndef FLOCK_JITAPI_H
#define FLOCK_JITAPI_H

#include "maxapi.h"

/* In flockhost's host the entries below are jitlib's: MaxAPI holds their code and keeps them to
 * itself, so that a plug-in finds each entry in the library of its own interface only. */
#if defined(FLOCK_HOST_PD)
#define JIT_API HOST_API
#elif defined(FLOCK_JITLIB_BUILD) && defined(_WIN32)
#define JIT_API __declspec(dllexport)
#elif defined(FLOCK_JITLIB_BUILD)
#define JIT_API __attribute__((visibility("default")))
#elif defined(FLOCK_HOST_SERVICES_BUILD)
#define JIT_API
#else
#define JIT_API HOST_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Errors ----------------------------------------------------------------------------- */

typedef int32_t t_jit_err; /* 0 for success, else four characters */
enum {
  kJitErrNone = 0,
  kJitErrInvalidPtr = 0x494E5650,    /* 'INVP' */
  kJitErrInvalidOutput = 0x494E564F, /* 'INVO' */
  kJitErrInvalidInput = 0x494E5649   /* 'INVI' */
};

/* [any] Report CODE for the wrapper X on the console ("error: PATCHNAME: CODE"). */
JIT_API t_jit_err jit_error_code(void* x, t_jit_err code);

/* ---- Symbols: each _jit_sym_NAME equals gensym("NAME"); valid from the plug-in's main on --- */

JIT_API extern t_symbol* _jit_sym_jit_mop;
JIT_API extern t_symbol* _jit_sym_jit_matrix;
JIT_API extern t_symbol* _jit_sym_jit_attr_offset;
JIT_API extern t_symbol* _jit_sym_jit_attr_offset_array;
JIT_API extern t_symbol* _jit_sym_char;
JIT_API extern t_symbol* _jit_sym_long;
JIT_API extern t_symbol* _jit_sym_float32;
JIT_API extern t_symbol* _jit_sym_float64;
JIT_API extern t_symbol* _jit_sym_dimlink;
JIT_API extern t_symbol* _jit_sym_types;
JIT_API extern t_symbol* _jit_sym_lock;
JIT_API extern t_symbol* _jit_sym_getinfo;
JIT_API extern t_symbol* _jit_sym_setinfo;
JIT_API extern t_symbol* _jit_sym_getdata;
JIT_API extern t_symbol* _jit_sym_getindex;
JIT_API extern t_symbol* _jit_sym_getsize;
JIT_API extern t_symbol* _jit_sym_getinput;
JIT_API extern t_symbol* _jit_sym_getoutput;
JIT_API extern t_symbol* _jit_sym_getinputlist;
JIT_API extern t_symbol* _jit_sym_getoutputlist;
JIT_API extern t_symbol* _jit_sym_matrix_calc;

/* ---- Objects and classes ---------------------------------------------------------------- */

/* The header of every Jitter object record; filled in by jit_object_alloc. */
typedef struct t_jit_object {
  void* o_class;
  void* o_host; /* host-private */
} t_jit_object;

/*
 * Method types for jit_class_addmethod and the signatures the host calls them with:
 *   A_CANT (9)        t_jit_err f(void* x, void* a, void* b)  — a, b: the first two arguments
 *                     of jit_object_method (matrix_calc: input list, output list)
 *   A_USURP_LOW (68)  t_jit_err f(void* x, t_symbol* s, long argc, t_atom* argv) — also a
 *                     message of the wrapped Max object, run on the main thread (deferred)
 * Constructors: void* f(void) (no arguments); destructors: void f(void* x).
 */

/* [main] A new class. The last argument ends the (empty) constructor type list: pass 0. */
JIT_API void* jit_class_new(const char* name, method constructor, method destructor,
                            int32_t size, long zero);
/* [main] Make the class findable by name; attributes added later still count. */
JIT_API t_jit_err jit_class_register(void* c);
/* [any] The registered class of that name, or null. */
JIT_API void* jit_class_findbyname(t_symbol* name);
/* [main] Take ownership of an adornment (a jit_mop) / an attribute descriptor. */
JIT_API t_jit_err jit_class_addadornment(void* c, void* adornment);
JIT_API t_jit_err jit_class_addattr(void* c, void* attr);
/* [main] Add a method; the last argument ends the type list: pass 0. */
JIT_API t_jit_err jit_class_addmethod(void* c, method m, const char* name, long type, long zero);

/* [any] A zeroed record of the class's size with the header filled in, or null. */
JIT_API void* jit_object_alloc(void* c);
/* [any] Run the destructor, then release the record (user classes), or free a host object. */
JIT_API t_jit_err jit_object_free(void* x);

/*
 * [any] A new object of the named class, or null. Built-in classes and their arguments:
 *   jit_mop                 (long inputs, long outputs)
 *   jit_matrix              (MatrixInfo* info)
 *   jit_attr_offset         (const char* name, t_symbol* type, long flags, method getter,
 *                            method setter, long offset)
 *   jit_attr_offset_array   (const char* name, t_symbol* type, long maxcount, long flags,
 *                            method getter, method setter, long countoffset, long offset)
 * A registered user class takes no arguments: its constructor runs.
 * Unused trailing arguments are 0.
 */
JIT_API void* jit_object_new_imp(t_symbol* classname, void* p1, void* p2, void* p3, void* p4,
                                 void* p5, void* p6, void* p7, void* p8);

/*
 * [any] Call METHOD of object X. Results are pointer-sized; error codes come back as
 * (void*)(intptr_t)code. Built-in objects answer:
 *   matrix  lock(long state) -> previous state; getinfo(MatrixInfo*), setinfo(MatrixInfo*)
 *           -> t_jit_err (setinfo reshapes and reallocates the data); getdata -> data or null
 *   jit_mop getinput(long n), getoutput(long n) -> io (n from 1); getinputlist,
 *           getoutputlist -> list
 *   io      types(long argc, t_atom* argv) -> t_jit_err: element types allowed
 *   list    getindex(long i) -> element or null; getsize -> count
 * A user object: its method of that name (see the method types above), else null.
 */
JIT_API void* jit_object_method_imp(void* x, t_symbol* method, void* p1, void* p2, void* p3,
                                    void* p4, void* p5, void* p6, void* p7, void* p8);

/* ---- Attributes ------------------------------------------------------------------------- */

#define JIT_ATTR_FLAGS_DEFAULT 0x08040000L

/* Custom accessors (0 in the descriptor: the host's plain read or write of the field(s)).
 * setter: values as given, argc may be below the attribute's count.
 * getter: *argc holds the capacity of *argv on entry; set it to the count written. */
typedef t_jit_err (*t_jit_attr_setter)(void* x, void* attr, long argc, t_atom* argv);
typedef t_jit_err (*t_jit_attr_getter)(void* x, void* attr, long* argc, t_atom** argv);

/* [any] Set or read an attribute by name (through its setter or plain access). */
JIT_API t_jit_err jit_attr_setlong(void* x, t_symbol* name, t_atom_long value);
JIT_API t_jit_err jit_attr_setfloat(void* x, t_symbol* name, double value);
JIT_API t_atom_long jit_attr_getlong(void* x, t_symbol* name);
JIT_API double jit_attr_getfloat(void* x, t_symbol* name);
/* [any] Set from atoms / read into at most *argc atoms (*argc becomes the count). */
JIT_API t_jit_err jit_object_attr_set(void* x, t_symbol* name, long argc, t_atom* argv);
JIT_API t_jit_err jit_object_attr_get(void* x, t_symbol* name, long* argc, t_atom* argv);

/* ---- Atoms, memory, maths, randomness --------------------------------------------------- */

/* [any] An atom as an integer / a float (numbers converted, anything else 0). */
JIT_API t_atom_long jit_atom_getlong(const t_atom* a);
JIT_API double jit_atom_getfloat(const t_atom* a);
JIT_API t_jit_err jit_atom_setsym(t_atom* a, t_symbol* s);
JIT_API t_jit_err jit_atom_setlong(t_atom* a, t_atom_long v);
JIT_API t_jit_err jit_atom_setfloat(t_atom* a, double v);

/* [any] Host memory: a block of SIZE bytes or null; release with the same size. */
JIT_API void* jit_getbytes(size_t size);
JIT_API void jit_freebytes(void* p, size_t size);

/* [any] The host's generator (32-bit xorshift, one state per process, which the host seeds). */
JIT_API uint32_t jit_rand(void);
JIT_API double jit_math_sqrt(double x);
JIT_API double jit_math_sin(double x);
JIT_API double jit_math_cos(double x);
JIT_API double jit_math_atan2(double y, double x);

/* ---- Matrices --------------------------------------------------------------------------- */

#define JIT_MATRIX_MAX_DIMCOUNT 32

typedef struct MatrixInfo {
  t_symbol* type;                          /* _jit_sym_char, _long, _float32, _float64 */
  int32_t dimcount;                        /* 1 … 32 */
  int32_t dim[JIT_MATRIX_MAX_DIMCOUNT];    /* sizes */
  int32_t dimstride[JIT_MATRIX_MAX_DIMCOUNT]; /* byte strides (getinfo fills them) */
  int32_t planecount;
} MatrixInfo;

/* ---- Max-side wrapper of matrix objects ------------------------------------------------- */

/* [main] Start the Max-side extension of the class most recently set up; OFFSET is where the
 * wrapper record keeps its extension pointer. Gives the handle for the calls below. */
JIT_API void* max_jit_classex_setup(long offset);
/* Flags of max_jit_classex_mop_wrap: the object's own "outputmatrix" handler answers output
 * requests / the object takes matrices arriving at its inlets itself. */
enum {
  MAX_JIT_MOP_FLAGS_OWN_OUTPUTMATRIX = 1,
  MAX_JIT_MOP_FLAGS_OWN_JIT_MATRIX = 4
};
/* [main] Matrix handling. With both flags (5) the object's own "outputmatrix" handler answers
 * output requests; 0: the standard handling (a matrix in inlet 0 runs matrix_calc with the
 * input and output lists, then every output is sent, right to left). A bang is an output
 * request. */
JIT_API t_jit_err max_jit_classex_mop_wrap(void* handle, void* jitclass, long flags);
/* [main] One message per attribute (set; "getNAME" answers on the dump outlet) and per
 * type-68 method, plus the wrapper's own attribute "outputmode" (default 1). */
JIT_API t_jit_err max_jit_classex_standard_wrap(void* handle, void* jitclass, long flags);
/* [main] Add a message handler f(x) to the class most recently set up, overriding the
 * standard one of that name. */
JIT_API void max_addmethod_usurp_low(method f, const char* name);

/* [main] A new wrapper instance with its extension, or null. */
JIT_API void* max_jit_obex_new(void* maxclass, t_symbol* jitclassname);
/* [any] The Jitter object / the named adornment held by the wrapper's extension, or null. */
JIT_API void* max_jit_obex_jitob_get(void* x);
JIT_API void* max_jit_obex_adornment_get(void* x, t_symbol* classname);
/* [main] Attach the Jitter object, make its matrix inlets and outlets (and their matrices)
 * and the dump outlet (rightmost). */
JIT_API t_jit_err max_jit_mop_setup_simple(void* x, void* jitob, long argc, t_atom* argv);
/* [main] Apply "@name value ..." attribute arguments; gives the index of the first one. */
JIT_API long max_jit_attr_args(void* x, short argc, t_atom* argv);
/* [any] The wrapper's outputmode attribute (1: compute and send). */
JIT_API long max_jit_mop_getoutputmode(void* x);
/* [any] Send the output matrices out of the matrix outlets, right to left. */
JIT_API t_jit_err max_jit_mop_outputmatrix(void* x);
/* [main] Assist texts for the matrix inlets and outlets and the dump outlet. */
JIT_API void max_jit_mop_assist(void* x, void* box, long kind, long index, char* text);
/* [main] Release the adornment's inlets, outlets and matrices / the extension. */
JIT_API void max_jit_mop_free(void* x);
JIT_API void max_jit_obex_free(void* x);

#ifdef __cplusplus
} /* extern "C" */

/* Typed front doors to the pointer-sized entries: each argument becomes one void* slot. */
#include <type_traits>
namespace jit_detail {
template <class T>
inline void* slot(T v) {
  if constexpr (std::is_pointer_v<T> && std::is_function_v<std::remove_pointer_t<T>>) {
    return reinterpret_cast<void*>(v);
  } else if constexpr (std::is_pointer_v<T> || std::is_null_pointer_v<T>) {
    return const_cast<void*>(static_cast<const void*>(v));
  } else {
    static_assert(std::is_integral_v<T> || std::is_enum_v<T>, "only pointers and integers");
    return reinterpret_cast<void*>(static_cast<intptr_t>(v));
  }
}
template <class... A>
inline void* newImp(t_symbol* cls, A... a) {
  static_assert(sizeof...(A) <= 8, "at most eight arguments");
  void* p[8] = {slot(a)...};
  return jit_object_new_imp(cls, p[0], p[1], p[2], p[3], p[4], p[5], p[6], p[7]);
}
template <class... A>
inline void* methodImp(void* x, t_symbol* s, A... a) {
  static_assert(sizeof...(A) <= 8, "at most eight arguments");
  void* p[8] = {slot(a)...};
  return jit_object_method_imp(x, s, p[0], p[1], p[2], p[3], p[4], p[5], p[6], p[7]);
}
}  // namespace jit_detail

template <class... A>
inline void* jit_object_new(t_symbol* classname, A... args) {
  return jit_detail::newImp(classname, args...);
}
template <class... A>
inline void* jit_object_method(void* x, t_symbol* method, A... args) {
  return jit_detail::methodImp(x, method, args...);
}
/* The error code carried by a pointer-sized method result. */
inline t_jit_err jit_err_of(void* result) {
  return static_cast<t_jit_err>(reinterpret_cast<intptr_t>(result));
}
#endif /* __cplusplus */

#endif /* FLOCK_JITAPI_H */
