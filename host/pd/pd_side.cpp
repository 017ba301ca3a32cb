// The objects' host API over Pd, Pd's half: the class and its boxes, inlets and outlets, Pd's
// atoms, console and memory, matrices as `matrix ROWS COLS v...` messages and as arrays.
// Only m_pd.h is seen here (see bridge.hpp).
#include <dlfcn.h>
#include <m_pd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "bridge.hpp"

namespace {

using flockhost::host::kMaxPlanes;

// Pd's own entries whose names the objects' host API defines too. Inside an external, the
// linker binds those names to the host API's own (hidden) definitions, so Pd's are found by
// name in the process, where only Pd exports them.
struct PdEntries {
  // The types come from m_pd.h's own declarations. decltype does not evaluate its operand, so
  // naming the functions here refers to no definition at link time.
  decltype(&::gensym) symbol;
  decltype(&::post) print;
  decltype(&::outlet_new) outletNew;
  decltype(&::outlet_bang) outletBang;
  decltype(&::outlet_list) outletList;
  decltype(&::outlet_anything) outletAnything;
};

template <class F>
void bindEntry(F& slot, const char* name) {
  slot = reinterpret_cast<F>(dlsym(RTLD_DEFAULT, name));
}

// The lookup runs once, on the first call, and the table is kept for the life of the external.
// Later code in this file reaches these six functions through it or through sym().
const PdEntries& pd() {
  static const PdEntries entries = [] {
    PdEntries e{};
    bindEntry(e.symbol, "gensym");
    bindEntry(e.print, "post");
    bindEntry(e.outletNew, "outlet_new");
    bindEntry(e.outletBang, "outlet_bang");
    bindEntry(e.outletList, "outlet_list");
    bindEntry(e.outletAnything, "outlet_anything");
    return e;
  }();
  return entries;
}

}  // namespace

// From here on a plain call to one of those names would reach the host API's.
#pragma GCC poison gensym post outlet_new outlet_bang outlet_list outlet_anything

namespace {

// A method as Pd's generic method type; Pd calls it back with the arguments its
// registration declares.
template <class To, class From>
To pdMethod(From* f) {
  // The step through void (*)() is the generic function type GCC accepts in casts between unlike
  // function types; a direct cast can draw a warning.
  return reinterpret_cast<To>(reinterpret_cast<void (*)()>(f));
}

// Pd keeps one symbol per name, so symbols obtained here can be compared by pointer with those in
// incoming messages, as boxAnything does.
t_symbol* sym(const char* name) {
  return pd().symbol(name);
}

t_class* gBoxClass = nullptr;

// Where a matrix outlet's values go besides (or instead of) the `matrix` message.
struct ArrayTarget {
  std::vector<t_symbol*> arrays;  // one per plane; empty: none
};

// The box's C++ data. It lives behind a pointer because pd_new hands out raw memory for Box and
// runs no constructors.
struct BoxState {
  std::vector<t_outlet*> outlets;         // left to right
  std::vector<ArrayTarget> arrayTargets;  // per matrix outlet
  bool sendMatrix = true;
  std::vector<t_atom> matrixAtoms;  // reused by every matrix message
  // True while a `matrix` message is leaving through an outlet: matrixAtoms is then in use.
  bool sending = false;
};

// Pd allocates sizeof(Box) and treats its address as a t_object, so obj must stay the first
// member. A null record means the box is inert: during creation, or after pdDetach.
struct Box {
  t_object obj;
  void* record;
  BoxState* state;
};

flockpd::Atom fromPd(const t_atom& a) {
  if (a.a_type == A_FLOAT) return {flockpd::Atom::kFloat, a.a_w.w_float, nullptr};
  if (a.a_type == A_SYMBOL) return {flockpd::Atom::kSymbol, 0.0f, a.a_w.w_symbol->s_name};
  return {flockpd::Atom::kOther, 0.0f, nullptr};
}

void toPd(const flockpd::Atom& a, t_atom& out) {
  if (a.kind == flockpd::Atom::kFloat) {
    SETFLOAT(&out, a.f);
  } else {
    SETSYMBOL(&out, sym(a.s ? a.s : ""));
  }
}

using ToHost = flockpd::Converted<t_atom, flockpd::Atom>;
using ToPd = flockpd::Converted<flockpd::Atom, t_atom>;

// Converted cannot be copied or moved, so the result must be returned as an unnamed temporary,
// which C++17 builds directly in the caller's variable.
ToHost hostAtoms(int argc, const t_atom* argv) {
  return ToHost(argc, argv, [](const t_atom& a, flockpd::Atom& out) { out = fromPd(a); });
}

void boxError(const Box* x, const std::string& text) {
  pd_error(x, "%s: %s", flockpd::hostClassName(), text.c_str());
}

t_garray* findArray(const Box* x, t_symbol* name) {
  auto* a = reinterpret_cast<t_garray*>(pd_findbyclass(name, garray_class));
  if (!a) boxError(x, std::string("no array \"") + name->s_name + "\"");
  return a;
}

// An atom as Pd shows it, but every NaN "nan" (Pd's own printing gives the sign of a computed
// NaN, "-nan", which reads like a different value).
std::string atomText(const t_atom& a) {
  if (a.a_type == A_FLOAT && std::isnan(a.a_w.w_float)) return "nan";
  char text[MAXPDSTRING];
  atom_string(&a, text, sizeof text);
  return text;
}

// "SELECTOR A B" from a message's first atoms, to show what arrived without all its values.
std::string typed(const char* selector, int argc, const t_atom* argv, int atoms) {
  std::string text = selector;
  for (int i = 0; i < argc && i < atoms; ++i) {
    text += ' ';
    text += atomText(argv[i]);
  }
  return text;
}

// Accepts a float only if it is whole and within LOW to HIGH: 3 passes, 2.5 fails because its
// floor is 2. NaN fails the floor comparison and infinity fails the range, so the cast to int
// stays in range. OUT is untouched on failure.
bool wholeNumber(const t_atom& a, double low, double high, int& out) {
  if (a.a_type != A_FLOAT || a.a_w.w_float != std::floor(a.a_w.w_float) || a.a_w.w_float < low ||
      a.a_w.w_float > high) {
    return false;
  }
  out = static_cast<int>(a.a_w.w_float);
  return true;
}

// `matrix ROWS COLS v...` into the matrix input.
void matrixMessage(Box* x, int argc, const t_atom* argv) {
  // Only a refusal spells the message out: a good matrix costs no text.
  const auto shape = [argc, argv] { return typed("matrix", argc, argv, 2); };
  if (argc < 2) {
    boxError(x, shape() + ": needs ROWS and COLS, then ROWS x COLS numbers");
    return;
  }
  const bool wholeRows = argv[0].a_type == A_FLOAT && std::isfinite(argv[0].a_w.w_float) &&
                         argv[0].a_w.w_float >= 1 &&
                         argv[0].a_w.w_float == std::floor(argv[0].a_w.w_float);
  if (!wholeRows) {
    boxError(x, shape() + ": ROWS must be a whole number, 1 or more");
    return;
  }
  int cols = 0;
  if (!wholeNumber(argv[1], 1, kMaxPlanes, cols)) {
    boxError(x, shape() + ": COLS must be a whole number from 1 to " + std::to_string(kMaxPlanes));
    return;
  }
  // In double: any float ROWS times COLS is exact or beyond every message's length, and a
  // count that matches keeps ROWS within an int.
  const double values = static_cast<double>(argv[0].a_w.w_float) * cols;
  if (argc - 2 != values) {
    char wanted[32];
    std::snprintf(wanted, sizeof wanted, "%.15g", values);
    boxError(x, shape() + " needs " + wanted + " numbers, not " + std::to_string(argc - 2));
    return;
  }
  const int rows = static_cast<int>(argv[0].a_w.w_float);
  for (int i = 2; i < argc; ++i) {
    if (argv[i].a_type != A_FLOAT) {
      boxError(x, shape() + ": values must be numbers, not \"" + atomText(argv[i]) + "\"");
      return;
    }
  }
  float* dest = flockpd::hostMatrixIn(x->record, rows, cols);
  if (!dest) return;
  for (int i = 2; i < argc; ++i) dest[i - 2] = argv[i].a_w.w_float;
  flockpd::hostMatrixArrived(x->record);
}

// `fromarrays NAME...`: one array per plane, as long as the flock.
void fromArrays(Box* x, int argc, const t_atom* argv) {
  if (argc < 1 || argc > kMaxPlanes) {
    boxError(x, "fromarrays needs 1 to " + std::to_string(kMaxPlanes) + " array names" +
                    (argc > 0 ? ", not " + std::to_string(argc) : std::string()));
    return;
  }
  std::vector<t_word*> planes;
  int rows = -1;
  for (int i = 0; i < argc; ++i) {
    if (argv[i].a_type != A_SYMBOL) {
      boxError(x, "fromarrays: " + atomText(argv[i]) + " is not an array name");
      return;
    }
    t_garray* a = findArray(x, argv[i].a_w.w_symbol);
    int n = 0;
    t_word* vec = nullptr;
    if (!a || !garray_getfloatwords(a, &n, &vec)) return;
    if (rows >= 0 && n != rows) {
      boxError(x, std::string("fromarrays: the arrays differ in size (\"") +
                      argv[0].a_w.w_symbol->s_name + "\" " + std::to_string(rows) + ", \"" +
                      argv[i].a_w.w_symbol->s_name + "\" " + std::to_string(n) + ")");
      return;
    }
    rows = n;
    planes.push_back(vec);
  }
  float* dest = flockpd::hostMatrixIn(x->record, rows, argc);
  if (!dest) return;
  for (int r = 0; r < rows; ++r) {
    for (int p = 0; p < argc; ++p) *dest++ = planes[static_cast<size_t>(p)][r].w_float;
  }
  flockpd::hostMatrixArrived(x->record);
}

// `toarrays [OUTPUT] NAME...`: each plane of matrix output OUTPUT (from 1) into an array.
void toArrays(Box* x, int argc, const t_atom* argv) {
  const int outputs = flockpd::hostMatrixOutputs(x->record);
  int output = 1;
  if (argc > 0 && argv[0].a_type == A_FLOAT) {
    if (!wholeNumber(argv[0], 1, outputs, output)) {
      boxError(x, "toarrays: no matrix output " + atomText(argv[0]) +
                      (outputs > 1 ? " (outputs 1 to " + std::to_string(outputs) + ")"
                                   : std::string(" (output 1 only)")));
      return;
    }
    ++argv;
    --argc;
  }
  std::vector<t_symbol*> names;
  for (int i = 0; i < argc; ++i) {
    if (argv[i].a_type != A_SYMBOL) {
      boxError(x, "toarrays: " + atomText(argv[i]) + " is not an array name");
      return;
    }
    names.push_back(argv[i].a_w.w_symbol);
  }
  auto& targets = x->state->arrayTargets;
  if (targets.size() < static_cast<size_t>(outputs)) targets.resize(static_cast<size_t>(outputs));
  targets[static_cast<size_t>(output - 1)].arrays = std::move(names);
}

void boxAnything(Box* x, t_symbol* s, int argc, t_atom* argv) {
  if (!x->record) return;
  if (flockpd::hostMatrixOutputs(x->record) > 0) {
    static t_symbol* const sToarrays = sym("toarrays");
    static t_symbol* const sSendmatrix = sym("sendmatrix");
    if (s == sToarrays) return toArrays(x, argc, argv);
    if (s == sSendmatrix) {
      if (argc > 0 && argv[0].a_type != A_FLOAT) {
        boxError(x, "sendmatrix takes 0 or 1, not \"" + atomText(argv[0]) + "\"");
        return;
      }
      x->state->sendMatrix = argc < 1 || atom_getfloat(argv) != 0;
      return;
    }
  }
  if (flockpd::hostHasMatrixInput(x->record)) {
    static t_symbol* const sMatrix = sym("matrix");
    static t_symbol* const sFromarrays = sym("fromarrays");
    static t_symbol* const sJitMatrix = sym("jit_matrix");
    if (s == sMatrix) return matrixMessage(x, argc, argv);
    if (s == sFromarrays) return fromArrays(x, argc, argv);
    // flockhost's named matrices do not exist in Pd.
    if (s == sJitMatrix) {
      boxError(x, typed("jit_matrix", argc, argv, 1) +
                      ": Pd sends a matrix as matrix ROWS COLS v... or fromarrays NAME...");
      return;
    }
  }
  ToHost atoms = hostAtoms(argc, argv);
  flockpd::hostMessage(x->record, s->s_name, atoms.count(), atoms.data());
}

void* boxNew(t_symbol* /*s*/, int argc, t_atom* argv) {
  auto* x = reinterpret_cast<Box*>(pd_new(gBoxClass));
  x->state = new BoxState;
  ToHost atoms = hostAtoms(argc, argv);
  // The box has no outlets yet, so anything the constructor sends is dropped in outletOf.
  x->record = flockpd::hostConstruct(x, atoms.count(), atoms.data());
  if (!x->record) {
    delete x->state;
    // pd_free runs boxFree, which deletes the state as well; clearing the pointer prevents a
    // second delete.
    x->state = nullptr;
    pd_free(&x->obj.ob_pd);
    return nullptr;
  }
  const int outlets = flockpd::hostOutletCount(x->record);
  // Pd adds outlets from left to right, which matches the host's index 0 for the leftmost. The
  // number is known only once the constructor has run.
  for (int i = 0; i < outlets; ++i) x->state->outlets.push_back(pd().outletNew(&x->obj, nullptr));
  return x;
}

void boxFree(Box* x) {
  // The record goes first: the object's destructor may still send, and the outlet functions read
  // x->state.
  if (x->record) flockpd::hostDestroy(x->record);
  delete x->state;
}

t_outlet* outletOf(void* box, int index) {
  auto* x = static_cast<Box*>(box);
  if (!x->state || index < 0 || static_cast<size_t>(index) >= x->state->outlets.size()) {
    return nullptr;
  }
  return x->state->outlets[static_cast<size_t>(index)];
}

// OUTPUT counts from 1.
void writeArrays(Box* x, int output, const ArrayTarget& target, int planes, size_t cells,
                 const float* values) {
  for (size_t p = 0; p < target.arrays.size(); ++p) {
    t_garray* a = findArray(x, target.arrays[p]);
    if (!a) continue;
    if (p >= static_cast<size_t>(planes)) {
      // Planes count from 1, as the outputs do and as the names stand in the message.
      boxError(x, std::string("toarrays: no plane ") + std::to_string(p + 1) + " for \"" +
                      target.arrays[p]->s_name + "\" (output " + std::to_string(output) + " has " +
                      std::to_string(planes) + (planes == 1 ? " plane)" : " planes)"));
      continue;
    }
    int n = 0;
    t_word* vec = nullptr;
    if (!garray_getfloatwords(a, &n, &vec)) continue;
    if (static_cast<size_t>(n) != cells) {
      garray_resize_long(a, static_cast<long>(cells));
      if (!garray_getfloatwords(a, &n, &vec) || static_cast<size_t>(n) != cells) continue;
    }
    for (size_t c = 0; c < cells; ++c) vec[c].w_float = values[c * static_cast<size_t>(planes) + p];
    garray_redraw(a);
  }
}

// A record that every external of this Pd process shares: the one bound to KEY when its class
// and magic show this layout, else a new one of class NAME that MAKE fills in (given the class,
// for its methods), bound to KEY when no other is. RECORD starts with t_pd, then the magic.
template <class Record, class Make>
Record* sharedRecord(const char* key, const char* name, uint32_t magic, Make make) {
  t_symbol* k = sym(key);
  if (k->s_thing && std::strcmp(class_getname(*k->s_thing), name) == 0) {
    auto* found = reinterpret_cast<Record*>(k->s_thing);
    if (found->magic == magic) return found;
  }
  t_class* c = class_new(sym(name), nullptr, nullptr, sizeof(Record), CLASS_PD, A_NULL);
  auto* made = reinterpret_cast<Record*>(pd_new(c));
  made->magic = magic;
  make(c, *made);
  if (!k->s_thing) pd_bind(&made->pd, k);
  return made;
}

// The generator's state, bound to a symbol that no patch uses.
struct Shared {
  // Must come first, since Pd sees the record through a t_pd pointer.
  t_pd pd;
  uint32_t magic;
  std::atomic<uint32_t> random;
};
constexpr uint32_t kSharedMagic = 0x464C4B31;  // 'FLK1': this layout

// The process-wide worker pool, bound to the library's receive name and, for the externals
// loaded later, to a symbol that no patch uses. Its code is the first external's: the others
// reach it through its service alone.
struct SharedWorkers {
  t_pd pd;
  uint32_t magic;
  flockhost::host::WorkerService service;
};
constexpr uint32_t kWorkersMagic = 0x464C5731;  // 'FLW1': this layout and WorkerService's

void workersError(const std::string& text) {
  pd_error(nullptr, "flockobjects: %s", text.c_str());
}

// `threads N`: N workers for every flock object of this Pd process, 0 one per processor.
void workersThreads(SharedWorkers* x, t_symbol* /*s*/, int argc, t_atom* argv) {
  int count = 0;
  if (argc != 1 || !wholeNumber(argv[0], 0, flockhost::host::kMaxWorkers, count)) {
    workersError(typed("threads", argc, argv, 3) +
                 ": N must be a whole number from 0 (one per processor) to " +
                 std::to_string(flockhost::host::kMaxWorkers));
    return;
  }
  x->service.setWorkers(x->service.pool, flockhost::host::workersFor(count));
}

void workersAnything(SharedWorkers* /*x*/, t_symbol* s, int /*argc*/, t_atom* /*argv*/) {
  workersError(std::string("doesn't understand \"") + s->s_name + "\"");
}

// The pool's threads are joined as its external's statics go, at the process's exit.
class JoinAtExit {
 public:
  explicit JoinAtExit(const flockhost::host::WorkerService& s) : service_(s) {}
  ~JoinAtExit() { service_.stop(service_.pool); }
  JoinAtExit(const JoinAtExit&) = delete;
  JoinAtExit& operator=(const JoinAtExit&) = delete;

 private:
  const flockhost::host::WorkerService& service_;
};

void makeRandom(t_class* /*c*/, Shared& shared) {
  new (&shared.random) std::atomic<uint32_t>(1);
}

void makeWorkers(t_class* c, SharedWorkers& shared) {
  class_addmethod(c, pdMethod<t_method>(workersThreads), sym("threads"), A_GIMME, A_NULL);
  class_addanything(c, pdMethod<t_method>(workersAnything));
  shared.service = flockhost::host::newWorkerPool();
  pd_bind(&shared.pd, sym("flockobjects"));
  static const JoinAtExit join(shared.service);
}

}  // namespace

namespace flockpd {

void pdRegisterClass(const char* name) {
  gBoxClass = class_new(sym(name), pdMethod<t_newmethod>(boxNew), pdMethod<t_method>(boxFree),
                        sizeof(Box), CLASS_DEFAULT, A_GIMME, A_NULL);
  class_addanything(gBoxClass, pdMethod<t_method>(boxAnything));
  // `; flockobjects threads N` works as soon as any external is loaded.
  pdSharedWorkers();
}

void pdDetach(void* box) {
  static_cast<Box*>(box)->record = nullptr;
}

void pdError(const void* box, const char* text) {
  // TEXT is passed as an argument, not as the format, so a percent sign in it prints as it is.
  pd_error(box, "%s", text);
}

void pdPost(const char* text) {
  pd().print("%s", text);
}

void* pdAlloc(size_t size) {
  // getbytes returns zeroed memory, and the host's rawAlloc counts on that because it ignores its
  // own zeroed flag.
  return getbytes(size);
}
void* pdResize(void* p, size_t oldSize, size_t newSize) {
  return resizebytes(p, oldSize, newSize);
}
void pdFree(void* p, size_t size) {
  freebytes(p, size);
}

void pdOutletBang(void* box, int index) {
  if (t_outlet* o = outletOf(box, index)) pd().outletBang(o);
}

void pdOutletList(void* box, int index, int argc, const Atom* argv) {
  t_outlet* o = outletOf(box, index);
  if (!o) return;
  ToPd atoms(argc, argv, toPd);
  pd().outletList(o, &s_list, atoms.count(), atoms.data());
}

void pdOutletAnything(void* box, int index, const char* selector, int argc, const Atom* argv) {
  t_outlet* o = outletOf(box, index);
  if (!o) return;
  ToPd atoms(argc, argv, toPd);
  pd().outletAnything(o, sym(selector), atoms.count(), atoms.data());
}

void pdOutletMatrix(void* box, int index, int rows, int cols, int planes, const float* values) {
  auto* x = static_cast<Box*>(box);
  t_outlet* o = outletOf(box, index);
  if (!o) return;
  const size_t count = static_cast<size_t>(rows) * static_cast<size_t>(cols);
  auto& targets = x->state->arrayTargets;
  if (static_cast<size_t>(index) < targets.size() &&
      !targets[static_cast<size_t>(index)].arrays.empty()) {
    writeArrays(x, index + 1, targets[static_cast<size_t>(index)], planes,
                planes > 0 ? count / static_cast<size_t>(planes) : 0, values);
  }
  if (!x->state->sendMatrix) return;
  std::vector<t_atom> nested;
  std::vector<t_atom>& atoms = x->state->sending ? nested : x->state->matrixAtoms;
  atoms.resize(count + 2);
  SETFLOAT(&atoms[0], static_cast<t_float>(rows));
  SETFLOAT(&atoms[1], static_cast<t_float>(cols));
  for (size_t i = 0; i < count; ++i) SETFLOAT(&atoms[i + 2], values[i]);
  const bool was = x->state->sending;
  x->state->sending = true;
  static t_symbol* const sMatrix = sym("matrix");
  pd().outletAnything(o, sMatrix, static_cast<int>(atoms.size()), atoms.data());
  x->state->sending = was;
}

std::atomic<uint32_t>& pdSharedRandom() {
  static std::atomic<uint32_t>* state =
      &sharedRecord<Shared>("#flockhost-shared-state", "flockhost-shared", kSharedMagic, makeRandom)
           ->random;
  return *state;
}

const flockhost::host::WorkerService& pdSharedWorkers() {
  static const flockhost::host::WorkerService* service =
      &sharedRecord<SharedWorkers>("#flockhost-shared-workers", "flockhost-workers", kWorkersMagic,
                                   makeWorkers)
           ->service;
  return *service;
}

}  // namespace flockpd
