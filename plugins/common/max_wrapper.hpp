// The Max-side wrapper that turns a Jitter class into a patch object: entry point steps,
// constructor, destructor and the output-request handler, shared by every matrix plug-in.
#pragma once

#include <algorithm>
#include <cstddef>

#include "jitapi.h"

namespace flockplugin {

// The Max object: its header, then the host's extension that holds the Jitter object.
struct MaxWrapper {
  t_object ob;
  void* obex;
};

// The matrix objects answer output requests with their own outputmatrix handler.
constexpr long kOwnOutput = MAX_JIT_MOP_FLAGS_OWN_OUTPUTMATRIX | MAX_JIT_MOP_FLAGS_OWN_JIT_MATRIX;

struct WrapperSpec {
  const char* jitClassName;  // "jit_flock3d"
  const char* patchName;     // "jit.flock3d": the prefix of the console texts
  long mopFlags;             // kOwnOutput: own outputmatrix handler; 0: host's standard handling
};

template <const WrapperSpec& S>
struct Wrapper {
  static inline t_class* maxClass = nullptr;

  static void* create(t_symbol* /*classname*/, long argc, t_atom* argv) {
    void* x = max_jit_obex_new(maxClass, gensym(S.jitClassName));
    if (!x) return nullptr;
    void* jitob = jit_object_new(gensym(S.jitClassName));
    if (!jitob) {
      object_error(nullptr, "%s: could not allocate object", S.patchName);
      freeobject(static_cast<t_object*>(x));
      return nullptr;
    }
    max_jit_mop_setup_simple(x, jitob, argc, argv);
    // Attribute arguments run after the Jitter object's own construction. The host counts
    // arguments in 16 bits; a longer box is cut rather than wrapped to a negative count.
    max_jit_attr_args(x, static_cast<short>(std::clamp<long>(argc, 0, 32767)), argv);
    return x;
  }

  static void destroy(MaxWrapper* x) {
    max_jit_mop_free(x);
    // Null when the constructor failed to make the Jitter object and freed the wrapper.
    if (void* jitob = max_jit_obex_jitob_get(x)) jit_object_free(jitob);
    max_jit_obex_free(x);
  }

  // An output request: one matrix_calc, then the matrix goes out, or the error is reported.
  static void outputMatrix(MaxWrapper* x) {
    const long outputMode = max_jit_mop_getoutputmode(x);
    void* mop = max_jit_obex_adornment_get(x, _jit_sym_jit_mop);
    if (outputMode != 1 || !mop) return;
    void* outputs = jit_object_method(mop, _jit_sym_getoutputlist);
    void* inputs = jit_object_method(mop, _jit_sym_getinputlist);
    const t_jit_err err = jit_err_of(
        jit_object_method(max_jit_obex_jitob_get(x), _jit_sym_matrix_calc, inputs, outputs));
    if (err != kJitErrNone) {
      jit_error_code(x, err);
    } else {
      max_jit_mop_outputmatrix(x);
    }
  }

  // The entry point's work once the Jitter class is registered.
  static int setupMaxClass() {
    setup(&maxClass, max_constructor<&create>(), max_method<&destroy>(),
          static_cast<int32_t>(sizeof(MaxWrapper)), nullptr, A_GIMME, 0);
    void* handle = max_jit_classex_setup(static_cast<long>(offsetof(MaxWrapper, obex)));
    void* jitClass = jit_class_findbyname(gensym(S.jitClassName));
    max_jit_classex_mop_wrap(handle, jitClass, S.mopFlags);
    max_jit_classex_standard_wrap(handle, jitClass, 0);
    if (S.mopFlags == kOwnOutput) {
      max_addmethod_usurp_low(max_method<&outputMatrix>(), "outputmatrix");
    }
    addmess(max_method<&max_jit_mop_assist>(), "assist", A_CANT, 0);
    return 0;
  }
};

}  // namespace flockplugin
