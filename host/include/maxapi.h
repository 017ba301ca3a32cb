/*
 * maxapi.h — the Max host services as a plug-in sees them.
 *
 * This is our own substitute for the host's message layer: the plug-ins call only what is
 * declared here (and in jitapi.h), and each host implements it (flockhost's as the MaxAPI
 * library, libMaxAPI.so or MaxAPI.dll; Pd's inside every external). Nothing crosses this
 * boundary but C types.
 *
 * Threads: [main] means the host's main thread only; [any] means main or scheduler thread.
 * Ownership is stated per function; symbols, classes and outlets belong to the host.
 */
#ifndef FLOCK_MAXAPI_H
#define FLOCK_MAXAPI_H

#include <stddef.h>
#include <stdint.h>

#if defined(FLOCK_HOST_PD)
/* A Pd external carries its own host inside: nothing of it is seen outside the external. */
#define HOST_API __attribute__((visibility("hidden")))
#define PLUGIN_EXPORT __attribute__((visibility("hidden")))
#elif defined(_WIN32)
#if defined(FLOCK_HOST_SERVICES_BUILD)
#define HOST_API __declspec(dllexport)
#else
#define HOST_API __declspec(dllimport)
#endif
#define PLUGIN_EXPORT __declspec(dllexport)
#else
#define HOST_API __attribute__((visibility("default")))
#define PLUGIN_EXPORT __attribute__((visibility("default")))
#endif

#if defined(__GNUC__)
#define HOST_PRINTF(fmt, args) __attribute__((format(printf, fmt, args)))
#else
#define HOST_PRINTF(fmt, args)
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Symbols ---------------------------------------------------------------------------- */

/* An interned, permanent name: equal texts give the same pointer. */
typedef struct t_symbol {
  const char* s_name;
} t_symbol;

/* [any] The symbol for TEXT; never freed. */
HOST_API t_symbol* gensym(const char* text);

/* ---- Atoms ------------------------------------------------------------------------------ */

typedef int64_t t_atom_long;
typedef double t_atom_float;

/* Atom type codes, and the argument-type codes of registration lists (lists end with 0). */
enum {
  A_NOTHING = 0,   /* ends a type list */
  A_LONG = 1,      /* integer: handler gets t_atom_long */
  A_FLOAT = 2,     /* float: handler gets double */
  A_SYM = 3,       /* symbol atom (never a declared argument type here) */
  A_OBJ = 4,       /* object pointer atom */
  A_DEFLONG = 5,   /* optional integer: 0 when absent */
  A_GIMME = 8,     /* any atoms: handler gets (x, t_symbol* s, long argc, t_atom* argv) */
  A_CANT = 9,      /* never sent as a message; the host calls the handler itself */
  A_USURP_LOW = 68 /* matrix-object method callable as a message (jitapi.h) */
};

/* A 16-bit type code and a 64-bit value. */
typedef struct t_atom {
  int16_t a_type;
  union {
    t_atom_long w_long;
    t_atom_float w_float;
    t_symbol* w_sym;
    void* w_obj;
  } a_w;
} t_atom;

/* [any] Set an atom to an integer (type 1), a float (type 2) or a symbol (type 3). */
HOST_API void atom_setlong(t_atom* a, t_atom_long value);
HOST_API void atom_setfloat(t_atom* a, double value);
HOST_API void atom_setsym(t_atom* a, t_symbol* value);

/* ---- Classes and objects ---------------------------------------------------------------- */

/* A generic handler pointer: the host calls it back with the signature that the registered
 * argument types imply (below), never through this type. */
typedef void* (*method)(void*, ...);

typedef struct t_class t_class; /* opaque, the host's */

/* The host header that every instance record starts with; filled in by newobject. */
typedef struct t_object {
  t_class* o_class;
  void* o_host; /* host-private */
} t_object;

/*
 * Handler signatures implied by argument types (x is the instance record):
 *   no arguments             void f(x)
 *   A_LONG / A_DEFLONG       t_atom_long argument     (up to 4 numeric arguments in any mix)
 *   A_FLOAT                  double argument
 *   A_GIMME                  void f(x, t_symbol* selector, long argc, t_atom* argv)
 *   A_CANT "assist"          void f(x, void* box, long kind, long index, char* text)
 *                            kind 1 inlet, 2 outlet; text holds FLOCK_ASSIST_MAX bytes
 * Constructors return the new instance (or null) and take the same arguments without x;
 * an A_GIMME constructor is void* f(t_symbol* classname, long argc, t_atom* argv).
 * The type lists of setup and addmess are ints, the first one named (`int type`) so that
 * reading the rest with va_arg is defined.
 */
#define FLOCK_ASSIST_MAX 512

/* [main] Register the plug-in's class under the patch name it is being loaded as. The
 * type list (ending with 0) gives the creation arguments. Fills *slot with the class. */
HOST_API void setup(t_class** slot, method constructor, method destructor, int32_t size,
                    method menufn, int type, ...);
/* [main] Add a message to the class most recently set up; type list ends with 0. */
HOST_API void addmess(method handler, const char* name, int type, ...);
/* [main] An integer in the leftmost inlet calls handler(x, t_atom_long). */
HOST_API void addint(method handler);
/* [main] A bang in the leftmost inlet calls handler(x). */
HOST_API void addbang(method handler);

/* [main] A new zeroed instance record of the class's size with the header filled in. */
HOST_API void* newobject(t_class* c);
/* [main] Destroy an instance: its destructor runs, then the record is released. */
HOST_API void freeobject(t_object* x);

/* ---- Outlets ---------------------------------------------------------------------------- */

/* [main] A new outlet of x (type null: any message); the one created last is leftmost. */
HOST_API void* outlet_new(void* x, const char* type);
/* [any] Send a bang / a list / a message; delivered downstream before the call returns. */
HOST_API void* outlet_bang(void* outlet);
HOST_API void* outlet_list(void* outlet, t_symbol* selector, short argc, t_atom* argv);
HOST_API void* outlet_anything(void* outlet, t_symbol* selector, short argc, t_atom* argv);

/* ---- Threads ---------------------------------------------------------------------------- */

/* The function defer runs: fn(x, s, argc, argv). */
typedef void (*t_deferfn)(void* x, t_symbol* s, short argc, t_atom* argv);

/* [any] Run fn on the main thread: at once when called there, otherwise later, in order,
 * with the host's own copy of the atoms (argv may be reused as soon as defer returns). */
HOST_API void defer(void* x, method fn, t_symbol* s, short argc, t_atom* argv);
/* [any] Non-zero when the caller is on the host's main thread. */
HOST_API int systhread_ismainthread(void);

/* The tasks [begin, end) of a systhread_parallel call: fn(data, begin, end). */
typedef void (*t_parallel_fn)(void* data, long begin, long end);

/* [any] Runs tasks 0 to count - 1 on the host's workers, the caller's thread among them: fn
 * gets ranges [begin, end) that cover each task once, and the call returns when every range
 * has returned. With one worker the caller runs the whole count as one range, exactly as a
 * plain fn(data, 0, count); so does a call made inside a task, and one made while another
 * thread's call has the workers, each on its own thread alone. count <= 0 calls nothing. fn
 * must return (no exception crosses this API) and may run on any of the host's threads. */
HOST_API void systhread_parallel(long count, t_parallel_fn fn, void* data);
/* [any] The workers a systhread_parallel call would run on now, the caller's thread included:
 * 1 or more, set by the host (flockhost --threads, Pd's `; flockobjects threads N`). */
HOST_API long systhread_parallel_workers(void);

/* ---- Memory ----------------------------------------------------------------------------- */

/* [any] Host memory. newptr: a new block or null. resizeptr: the block at its new size
 * (it may move; null p acts as newptr), or null with the old block untouched. */
HOST_API char* sysmem_newptr(size_t size);
HOST_API char* sysmem_resizeptr(void* p, size_t size);
HOST_API void sysmem_freeptr(void* p);

/* ---- Console ---------------------------------------------------------------------------- */

/* [any] Print TEXT (printf format) as an error / a post in the host console. x may be null. */
HOST_API void object_error(t_object* x, const char* fmt, ...) HOST_PRINTF(2, 3);
HOST_API void post(const char* fmt, ...) HOST_PRINTF(1, 2);

#ifdef __cplusplus
}

/* Typed registration: a handler written against its own record type, given to the host as a
 * `method` that the host calls through exactly the C type it uses (the record as void*).
 * Calling a function through another function type is undefined, and clang's
 * -fsanitize=function reports it, so no plug-in casts a handler itself. */
#include <type_traits>
namespace max_detail {
template <class F>
inline method erase(F* f) {
  return reinterpret_cast<method>(reinterpret_cast<void (*)()>(f));
}
template <auto F, class Fn = decltype(F)>
struct Handler;
template <auto F, class R, class Record, class... A>
struct Handler<F, R (*)(Record*, A...)> {
  static R call(void* x, A... a) { return F(static_cast<Record*>(x), a...); }
};
template <auto F, class Fn = decltype(F)>
struct Constructor;
template <auto F, class R, class... A>
struct Constructor<F, R* (*)(A...)> {
  static void* call(A... a) { return F(a...); }
};
}  // namespace max_detail

/* A handler whose first parameter is the instance record (any pointer type): messages, bang,
 * int, assist, destructors, deferred tasks, Jitter methods and attribute accessors. */
template <auto F>
inline method max_method() {
  return max_detail::erase(&max_detail::Handler<F>::call);
}
/* A constructor: its arguments as declared, its new record given back as void*. */
template <auto F>
inline method max_constructor() {
  return max_detail::erase(&max_detail::Constructor<F>::call);
}
#endif

#endif /* FLOCK_MAXAPI_H */
