// The max_jit_* entries: the extension that holds a wrapper record's Jitter object and its
// adornment, the matrix inlets and outlets, attribute messages and the matrix handling.
#include "max_jit.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "atoms.hpp"
#include "backend.hpp"
#include "console.hpp"
#include "deferral.hpp"
#include "jitclass.hpp"
#include "matrix.hpp"
#include "mop.hpp"
#include "records.hpp"

namespace flockhost::host {

namespace {

// Ties a Max wrapper record to the Jitter object it carries and moves matrices through it. While a
// class is being set up, max_jit_classex_setup notes where in the record the extension pointer
// lies, and the two wrap calls add the Jitter class and its options. For an object,
// max_jit_obex_new stores a fresh Obex at that place, max_jit_mop_setup_simple fills it, and
// max_jit_obex_free removes it. Messages come in through maxJitReceive; a matrix for input 0
// normally goes through adaptOutputs and matrix_calc and leaves by max_jit_mop_outputmatrix.
constexpr long kOwnOutputMatrix = MAX_JIT_MOP_FLAGS_OWN_OUTPUTMATRIX;
constexpr long kOwnJitMatrix = MAX_JIT_MOP_FLAGS_OWN_JIT_MATRIX;

// The Obex owns mop but only refers to jitob, which max_jit_obex_free does not free. matrixOutlets
// runs parallel to mop->outputs, index by index. setUp stays false until max_jit_mop_setup_simple
// is done, and maxJitReceive turns messages away until then.
struct Obex {
  void* jitob = nullptr;
  Mop* mop = nullptr;
  long outputmode = 1;
  std::vector<void*> matrixOutlets;  // left to right
  void* dump = nullptr;
  bool setUp = false;
};

ClassEx* classExOf(const void* x) {
  MaxClass* cls = maxClassOf(x);
  return cls ? cls->ex.get() : nullptr;
}

// The pointer is copied out by byte offset because the record's layout is the plug-in's own. Null
// means that the class is not a wrapper or that the extension has been freed, so callers test for
// it first.
Obex* obexOf(const void* x) {
  ClassEx* ex = classExOf(x);
  if (!ex) return nullptr;
  Obex* obex;
  std::memcpy(&obex, static_cast<const char*>(x) + ex->offset, sizeof obex);
  return obex;
}

void setObex(void* x, const ClassEx& ex, Obex* obex) {
  std::memcpy(static_cast<char*>(x) + ex.offset, &obex, sizeof obex);
}

// A handle counts only while its class is the current one, and it is compared, not read. Wrap
// calls made after another class has become current are therefore refused.
ClassEx* handleOf(void* handle) {
  MaxClass* cls = currentClass();
  return cls && handle && cls->ex.get() == handle ? cls->ex.get() : nullptr;
}

void dumpOut(Obex& obex, t_symbol* name, std::vector<t_atom> values) {
  // The outlet call takes its count as a short, so a longer list is cut at 32767 atoms.
  outlet_anything(obex.dump, name, static_cast<short>(std::min<size_t>(values.size(), 32767)),
                  values.empty() ? nullptr : values.data());
}

// The class's own outputmatrix handler goes first and runs in any outputmode; mode 0 silences only
// the standard output.
void sendOwnOrStandardOutput(MaxClass& cls, t_object* x, Obex& obex) {
  static t_symbol* const sOutputmatrix = gensym("outputmatrix");
  if (const Handler* own = findHandler(cls, sOutputmatrix)) {
    callHandler(cls, *own, x, sOutputmatrix, 0, nullptr);
  } else if (obex.outputmode != 0) {
    max_jit_mop_outputmatrix(x);
  }
}

// The outputs follow input 0 where their links say so, before matrix_calc sees them.
void adaptOutputs(Mop& mop) {
  // Needs at least one input, as front() on an empty list is undefined.
  const MatrixInfo& in = matrixInfoOf(mop.inputs.front()->matrix);
  for (Io* io : mop.outputs) {
    MatrixInfo info = matrixInfoOf(io->matrix);
    // An element type that the output does not allow leaves it with the type it has. Each link
    // acts alone: with only dimlink set, a 4-plane 320 by 240 input gives a 320 by 240 output that
    // keeps its own plane count.
    if (io->typelink && ioAllows(io, in.type)) info.type = in.type;
    if (io->planelink) info.planecount = in.planecount;
    if (io->dimlink) {
      info.dimcount = in.dimcount;
      std::copy(in.dim, in.dim + JIT_MATRIX_MAX_DIMCOUNT, info.dim);
    }
    // A shape that is already right keeps its data, so a run of equally sized matrices does not
    // allocate new memory.
    matrixSetInfo(io->matrix, info);
  }
}

// The standard handling of a matrix in inlet 0: by outputmode, nothing (0), matrix_calc and
// the outputs (1), or the outputs as they stand (any other mode).
void standardCalc(t_object* x, Obex& obex) {
  if (obex.outputmode == 0) return;
  if (obex.outputmode == 1) {
    adaptOutputs(*obex.mop);
    void* outputs = jit_object_method(obex.mop, _jit_sym_getoutputlist);
    void* inputs = jit_object_method(obex.mop, _jit_sym_getinputlist);
    const t_jit_err err =
        jit_err_of(jit_object_method(obex.jitob, _jit_sym_matrix_calc, inputs, outputs));
    // After a failed calculation the error is reported and nothing is sent, so half-written
    // outputs do not travel on.
    if (err != kJitErrNone) {
      jit_error_code(x, err);
      return;
    }
  }
  max_jit_mop_outputmatrix(x);
}

// A matrix now in input INLET: input 0 starts the object's output.
void inputArrived(MaxClass& cls, t_object* x, Obex& obex, long inlet) {
  // A matrix in another inlet is only kept there, for the next calculation that input 0 starts.
  if (inlet != 0) return;
  // With this flag the standard matrix_calc is skipped: the class's outputmatrix handler takes
  // over or, without one, the outputs go out as they stand.
  if (cls.ex->mopFlags & kOwnOutputMatrix) {
    sendOwnOrStandardOutput(cls, x, obex);
  } else {
    standardCalc(x, obex);
  }
}

// `jit_matrix NAME`: the named matrix, copied into the input unless it is the input itself.
void namedMatrixInput(MaxClass& cls, t_object* x, long inlet, long argc, const t_atom* argv) {
  t_symbol* name = argc >= 1 && argv[0].a_type == A_SYM ? argv[0].a_w.w_sym : nullptr;
  const Matrix* from = name ? findMatrix(name) : nullptr;
  if (!from) {
    if (name) {
      printError(cls.name + ": no matrix \"" + name->s_name + "\"");
    } else {
      printError(cls.name + ": jit_matrix needs a matrix name" +
                 (argc > 0 ? ", not " + atomText(argv[0]) : std::string()));
    }
    return;
  }
  Matrix* input = matrixInput(x, inlet);
  // A matrix sent to itself is already in place, and copying it would hand memcpy overlapping
  // memory.
  if (input != from) copyMatrix(input, from);
  matrixArrived(x, inlet);
}

// The wrapper's extension of a record that has its matrix adornment, or null.
Obex* setUpObex(const void* x) {
  Obex* obex = obexOf(x);
  return obex && obex->setUp && obex->mop ? obex : nullptr;
}

// Attribute messages, "getNAME", the type-68 methods, and the wrapper's outputmode.
bool standardMessage(t_object* x, Obex& obex, t_symbol* selector, long argc, const t_atom* argv) {
  // The wrapper's outputmode is tested first and hides an attribute of that name in the Jitter
  // object. Attributes come before "get" queries and those before methods; false means that
  // nothing matched.
  static t_symbol* const sOutputmode = gensym("outputmode");
  static t_symbol* const sGetoutputmode = gensym("getoutputmode");
  if (selector == sOutputmode) {
    if (argc > 0) obex.outputmode = static_cast<long>(jit_atom_getlong(argv));
    return true;
  }
  if (selector == sGetoutputmode) {
    dumpOut(obex, sOutputmode, {atomLong(obex.outputmode)});
    return true;
  }
  JitClass* jc = jitClassOf(obex.jitob);
  if (!jc) return false;
  if (Attribute* attr = findAttr(jc, selector)) {
    attrSet(obex.jitob, attr, argc, argv);
    return true;
  }
  const std::string_view text = selector->s_name;
  // "getdim" looks up "dim", while a bare "get" is too short to name anything. If no such
  // attribute exists, the selector is still tried as a method.
  if (text.size() > 3 && text.substr(0, 3) == "get") {
    if (Attribute* attr = findAttr(jc, gensym(selector->s_name + 3))) {
      dumpOut(obex, attrName(attr), attrGet(obex.jitob, attr));
      return true;
    }
  }
  const std::pair<method, long> found = findMethod(jc, selector);
  const method m = found.first;
  // Methods of type A_CANT cannot be reached by a message.
  if (m && found.second == A_USURP_LOW) {
    void* jitob = obex.jitob;
    // The atoms are copied into the closure because the sender's array may be gone when the call
    // runs. The lambda is mutable since the method receives them as non-const.
    deferCall(x, [m, jitob, selector, copy = AtomCopy(argc, argv)]() mutable {
      callMethod68(m, jitob, selector, copy.count(), copy.data());
    });
    return true;
  }
  return false;
}

}  // namespace

// Returns true when the message has been dealt with, errors included, and false to leave it to the
// caller. A bang counts as dealt with even if outputmode 0 sends nothing.
bool maxJitReceive(MaxClass& cls, t_object* x, long inlet, t_symbol* selector, long argc,
                   const t_atom* argv) {
  static t_symbol* const sBang = gensym("bang");
  static t_symbol* const sOutputmatrix = gensym("outputmatrix");
  Obex* obex = obexOf(x);
  if (!obex || !obex->setUp) return false;
  if (selector == _jit_sym_jit_matrix) {
    // A class that handles jit_matrix itself, or an inlet beyond the matrix inputs, gets the
    // message back.
    if ((cls.ex->mopFlags & kOwnJitMatrix) || !obex->mop ||
        inlet >= static_cast<long>(obex->mop->inputs.size())) {
      return false;
    }
    namedMatrixInput(cls, x, inlet, argc, argv);
    return true;
  }
  if (selector == sBang || selector == sOutputmatrix) {
    sendOwnOrStandardOutput(cls, x, *obex);
    return true;
  }
  // Attribute and method messages are open only to classes that called
  // max_jit_classex_standard_wrap.
  return cls.ex->standard && standardMessage(x, *obex, selector, argc, argv);
}

Matrix* matrixInput(t_object* x, long inlet) {
  Obex* obex = setUpObex(x);
  if (!obex || inlet < 0 || inlet >= static_cast<long>(obex->mop->inputs.size())) return nullptr;
  return obex->mop->inputs[static_cast<size_t>(inlet)]->matrix;
}

// To be called once the matrix is in the input, since the calculation reads it from there.
void matrixArrived(t_object* x, long inlet) {
  MaxClass* cls = maxClassOf(x);
  Obex* obex = setUpObex(x);
  if (cls && cls->ex && obex && !(cls->ex->mopFlags & kOwnJitMatrix)) {
    inputArrived(*cls, x, *obex, inlet);
  }
}

long matrixOutputCount(const t_object* x) {
  Obex* obex = setUpObex(x);
  return obex ? static_cast<long>(obex->mop->outputs.size()) : 0;
}

// Does nothing if the wrapper has already called max_jit_obex_free, because that clears the
// pointer in the record.
void maxJitCleanup(t_object* x) {
  max_jit_obex_free(x);
}

}  // namespace flockhost::host

using namespace flockhost::host;
namespace backend = flockhost::backend;

extern "C" {

void* max_jit_classex_setup(long offset) {
  MaxClass* cls = currentClass();
  if (!cls) return nullptr;
  // The pointer must lie behind the t_object header and end inside the record: with 8-byte
  // pointers and a record of 64 bytes, offset 56 fits and 60 does not. A negative offset fails the
  // first test, before the cast to unsigned.
  if (offset < static_cast<long>(sizeof(t_object)) ||
      static_cast<size_t>(offset) + sizeof(void*) > cls->recordSize) {
    printError(cls->name + ": max_jit_classex_setup: offset " + std::to_string(offset) +
               " lies outside the record");
    return nullptr;
  }
  // A second call for the same class replaces the extension, and handleOf then refuses the earlier
  // handle.
  cls->ex = std::make_unique<ClassEx>();
  cls->ex->offset = offset;
  return cls->ex.get();
}

t_jit_err max_jit_classex_mop_wrap(void* handle, void* jitclass, long flags) {
  ClassEx* ex = handleOf(handle);
  if (!ex || !isJitUserClass(jitclass)) return kJitErrInvalidPtr;
  ex->jitclass = static_cast<JitClass*>(jitclass);
  ex->mopFlags = flags;
  return kJitErrNone;
}

t_jit_err max_jit_classex_standard_wrap(void* handle, void* jitclass, long /*flags*/) {
  ClassEx* ex = handleOf(handle);
  if (!ex || !isJitUserClass(jitclass)) return kJitErrInvalidPtr;
  ex->jitclass = static_cast<JitClass*>(jitclass);
  ex->standard = true;
  return kJitErrNone;
}

void max_addmethod_usurp_low(method f, const char* name) {
  if (MaxClass* cls = currentClass(); cls && f && name) {
    addHandler(*cls, gensym(name), {Handler::Kind::usurp, f, {}});
  }
}

void* max_jit_obex_new(void* maxclass, t_symbol* /*jitclassname*/) {
  auto* c = static_cast<t_class*>(maxclass);
  void* x = newobject(c);
  if (!x) return nullptr;
  ClassEx* ex = classExOf(x);
  if (!ex) {
    releaseRecord(static_cast<t_object*>(x));  // not a wrapper class: no destructor to run
    return nullptr;
  }
  // Must happen before the other max_jit calls on this object, as they find their state through
  // this pointer.
  setObex(x, *ex, new Obex);
  return x;
}

void* max_jit_obex_jitob_get(void* x) {
  Obex* obex = obexOf(x);
  return obex ? obex->jitob : nullptr;
}

void* max_jit_obex_adornment_get(void* x, t_symbol* classname) {
  Obex* obex = obexOf(x);
  return obex && classname == _jit_sym_jit_mop ? obex->mop : nullptr;
}

t_jit_err max_jit_mop_setup_simple(void* x, void* jitob, long /*argc*/, t_atom* /*argv*/) {
  Obex* obex = obexOf(x);
  JitClass* jc = jitClassOf(jitob);
  // A second setup is refused; it would add another set of outlets and lose the first adornment.
  if (!obex || obex->setUp || !jc || jc->kind != JitKind::user) return kJitErrInvalidPtr;
  obex->jitob = jitob;
  // The class holds only a template: the wrapper gets a Mop of its own, which it later frees. A
  // class without one still gets a dump outlet and one inlet.
  if (jc->mop) obex->mop = instantiateMop(*jc->mop);
  const size_t outputs = obex->mop ? obex->mop->outputs.size() : 0;
  const size_t inputs = obex->mop ? obex->mop->inputs.size() : 0;
  // The outlet made last is leftmost: the dump outlet first, then the matrix outlets from
  // the right.
  obex->dump = outlet_new(x, nullptr);
  obex->matrixOutlets.resize(outputs);
  // Counting down puts output 0 leftmost. For two outputs the order of creation is dump, output 1,
  // output 0, which reads from left to right as output 0, output 1, dump.
  for (size_t i = outputs; i-- > 0;) obex->matrixOutlets[i] = outlet_new(x, nullptr);
  backend::setInlets(static_cast<t_object*>(x), static_cast<long>(std::max<size_t>(inputs, 1)));
  obex->setUp = true;
  return kJitErrNone;
}

// Applies the @NAME arguments and returns how many plain ones precede them. For 3 @dim 320 240
// @outputmode 0 the result is 1: dim gets two values and outputmode becomes 0. The count is
// returned even when the record has no extension.
long max_jit_attr_args(void* x, short argc, t_atom* argv) {
  static t_symbol* const sOutputmode = gensym("outputmode");
  Obex* obex = obexOf(x);
  if (!argv || argc <= 0) return 0;
  const auto isAttrName = [&](long i) {
    return argv[i].a_type == A_SYM && argv[i].a_w.w_sym && argv[i].a_w.w_sym->s_name[0] == '@';
  };
  long first = 0;
  while (first < argc && !isAttrName(first)) ++first;
  if (!obex) return first;
  MaxClass* cls = maxClassOf(x);
  JitClass* jc = jitClassOf(obex->jitob);
  // At the top of the loop i stands on an attribute name, since both first and end stop at one or
  // at argc. That is why the symbol can be read without another test.
  for (long i = first; i < argc;) {
    t_symbol* name = gensym(argv[i].a_w.w_sym->s_name + 1);
    long end = i + 1;
    while (end < argc && !isAttrName(end)) ++end;
    const long count = end - i - 1;
    const t_atom* values = argv + i + 1;
    if (name->s_name[0] == '\0') {
      printError(cls->name + ": \"@\" needs an attribute name (@NAME VALUE...)");
    } else if (name == sOutputmode) {
      // An @outputmode without a value leaves the mode as it is.
      if (count > 0) obex->outputmode = static_cast<long>(jit_atom_getlong(values));
    } else if (Attribute* attr = findAttr(jc, name)) {
      attrSet(obex->jitob, attr, count, values);
    } else {
      printError(cls->name + ": unknown attribute \"" + name->s_name + "\"");
    }
    i = end;
  }
  return first;
}

long max_jit_mop_getoutputmode(void* x) {
  Obex* obex = obexOf(x);
  return obex ? obex->outputmode : 0;
}

t_jit_err max_jit_mop_outputmatrix(void* x) {
  Obex* obex = obexOf(x);
  if (!obex || !obex->mop) return kJitErrInvalidPtr;
  // Sends from the last output to the first, in Max's right-to-left order, so the leftmost outlet
  // fires last.
  for (size_t i = obex->mop->outputs.size(); i-- > 0;) {
    backend::sendMatrix(obex->matrixOutlets[i], obex->mop->outputs[i]->matrix);
  }
  return kJitErrNone;
}

void max_jit_mop_assist(void* x, void* /*box*/, long kind, long index, char* text) {
  Obex* obex = obexOf(x);
  if (!obex || !text || index < 0) return;
  const long inputs = obex->mop ? static_cast<long>(obex->mop->inputs.size()) : 0;
  const long outputs = obex->mop ? static_cast<long>(obex->mop->outputs.size()) : 0;
  // Index counts from 0 and the text from 1. An object without matrix inputs still has one inlet,
  // described as taking messages.
  if (kind == 1 && index < std::max(inputs, 1L)) {
    if (inputs == 0) {
      std::snprintf(text, FLOCK_ASSIST_MAX, "(messages) in");
    } else {
      std::snprintf(text, FLOCK_ASSIST_MAX, "(matrix) in %ld", index + 1);
    }
  } else if (kind == 2 && index < outputs) {
    // With two outputs, indexes 0 and 1 are matrix outlets and index 2 is the dump outlet. Any
    // higher index leaves text untouched.
    std::snprintf(text, FLOCK_ASSIST_MAX, "(matrix) out %ld", index + 1);
  } else if (kind == 2 && index == outputs) {
    std::snprintf(text, FLOCK_ASSIST_MAX, "dumpout");
  }
}

void max_jit_mop_free(void* x) {
  Obex* obex = obexOf(x);
  if (!obex) return;
  freeMop(obex->mop);
  // Cleared so that max_jit_obex_free does not free the same adornment again. From here on
  // setUpObex gives null and matrices are no longer taken.
  obex->mop = nullptr;
}

void max_jit_obex_free(void* x) {
  Obex* obex = obexOf(x);
  if (!obex) return;
  freeMop(obex->mop);
  delete obex;
  // Clearing the record's pointer makes a repeated call, such as the one from maxJitCleanup,
  // return at once.
  setObex(x, *classExOf(x), nullptr);
}

}  // extern "C"
