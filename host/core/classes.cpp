// Max classes: registration, the typed calls into handlers and the order of dispatch.
#include "classes.hpp"

#include <algorithm>
#include <mutex>
#include <string>
#include <unordered_set>

#include "atoms.hpp"
#include "console.hpp"
#include "max_jit.hpp"
#include "support.hpp"

namespace flockhost::host {

namespace {

// ---- Typed calls ---------------------------------------------------------------------------

struct NumArg {
  // Tells which of l and d carries the value; convertNumeric leaves the other at 0.
  bool isFloat;
  t_atom_long l;
  double d;
};

// Sizes the NumArg arrays on the callers' stacks and bounds the recursion of callNumeric.
// readTypeList refuses longer numeric lists, so convertNumeric cannot write past those arrays.
constexpr size_t kMaxNumeric = 4;

// Calls FN with the arguments ACC, then the numbers of ARGS, each in its declared C type, so
// that the function is called through exactly the type it was defined with.
template <class R, size_t Left, class... Acc>
R callNumeric(method fn, const NumArg* args, size_t n, Acc... acc) {
  // Each level moves one number from args to the end of acc, so the parameter types build up as
  // the recursion goes down. With an object pointer and the declared types A_LONG, A_FLOAT, the
  // last level calls through R (*)(void*, t_atom_long, double).
  if (n == 0) return asFunction<R (*)(Acc...)>(fn)(acc...);
  if constexpr (Left > 0) {
    if (args->isFloat) return callNumeric<R, Left - 1>(fn, args + 1, n - 1, acc..., args->d);
    return callNumeric<R, Left - 1>(fn, args + 1, n - 1, acc..., args->l);
  } else {
    // Ends the template recursion; not reached while n is at most kMaxNumeric.
    return R();
  }
}

// The declared numbers from the atoms: a float where an integer is declared is truncated, an
// integer where a float is declared converted, a missing one 0. The position of the first
// atom that is not a number, or -1 when every declared one is.
long convertNumeric(const std::vector<short>& types, long argc, const t_atom* argv, NumArg* out) {
  // Runs over the declared types, not the atoms, so surplus atoms are neither checked nor passed
  // on. For two A_LONG types and the single atom 2.7, out becomes 2 and 0.
  for (size_t i = 0; i < types.size(); ++i) {
    const bool wantFloat = types[i] == A_FLOAT;
    NumArg& a = out[i];
    a = {wantFloat, 0, 0.0};
    if (static_cast<long>(i) >= argc) continue;
    const t_atom& atom = argv[i];
    // Entries of out after this one stay unset, so the caller must not make the call once a
    // position comes back.
    if (!isNumber(atom)) return static_cast<long>(i);
    if (wantFloat) {
      a.d = jit_atom_getfloat(&atom);
    } else {
      a.l = jit_atom_getlong(&atom);
    }
  }
  return -1;
}

// The short form, for a constructor whose declared type list is itself unusable, so that no single
// atom is to blame.
void badArguments(const MaxClass& cls, const char* selector) {
  printError(cls.name + ": bad arguments for message \"" + selector + "\"");
}

// Names the atom at BAD that is not a number and how many numbers the message (or, for "new",
// the box) takes, so that the patcher sees what was typed and what belongs there.
void badArguments(const MaxClass& cls, const char* selector, size_t declared, const t_atom* argv,
                  long bad) {
  const t_atom& atom = argv[bad];
  const std::string what = atom.a_type == A_SYM
                               ? "\"" + atomText(atom) + "\" is not a number"
                               : "argument " + std::to_string(bad + 1) + " is not a number";
  // For "new" the user typed a box, not a message, so the class name stands in the text as the one
  // taking the numbers.
  const std::string taker = std::string(selector) == "new" ? cls.name : selector;
  const std::string takes =
      declared == 1 ? "one number" : "up to " + std::to_string(declared) + " numbers";
  printError(cls.name + ": bad arguments for message \"" + selector + "\": " + what + " (" + taker +
             " takes " + takes + ")");
}

// ---- Registries ----------------------------------------------------------------------------

struct MaxClasses {
  // Guards the two containers below; the class pointers handed out are used without it.
  std::mutex mutex;
  std::vector<std::unique_ptr<MaxClass>> maxClasses;  // permanent, as plug-ins stay loaded
  // Lets isMaxClass test an unknown pointer by its value alone, without reading what it points to.
  std::unordered_set<const t_class*> maxClassSet;
};

MaxClasses& registry() {
  // Never deleted, so the registry stays usable while static objects are destroyed at exit.
  static auto* r = new MaxClasses;
  return *r;
}

// The class that addmess, addint and addbang register on. It stays set after a load ends, until
// the next setup replaces it.
MaxClass* gCurrentClass = nullptr;
std::string gLoadingName;
bool gLoading = false;
MaxClass* gLoadedClass = nullptr;

}  // namespace

void addHandler(MaxClass& cls, t_symbol* name, Handler h) {
  replaceByName(cls.messages, name, std::move(h));
}

MaxClass::MaxClass(std::string n, size_t size) : name(std::move(n)), recordSize(size) {}
// Defined here because the header only forward-declares ClassEx, and unique_ptr needs the complete
// type to delete it.
MaxClass::~MaxClass() = default;

// ---- Type lists ----------------------------------------------------------------------------

bool readTypeList(int first, va_list rest, Handler& out) {
  constexpr int kMaxTypes = 8;  // a list longer than this lacks its closing 0
  std::vector<short> types;
  // Types arrive as int because variadic arguments are promoted.
  for (int t = first; t != A_NOTHING && static_cast<int>(types.size()) < kMaxTypes;
       t = va_arg(rest, int)) {
    types.push_back(static_cast<short>(t));
  }
  out = Handler{};
  // A_GIMME and A_CANT count only when alone; mixed with other types they fail the numeric test
  // below and the list is refused.
  if (types.size() == 1 && types[0] == A_GIMME) {
    out.kind = Handler::Kind::gimme;
    return true;
  }
  if (types.size() == 1 && types[0] == A_CANT) {
    out.kind = Handler::Kind::cant;
    return true;
  }
  // True for an empty list as well, which makes a handler that takes the object and no numbers.
  const bool numeric = std::all_of(types.begin(), types.end(), [](short t) {
    return t == A_LONG || t == A_FLOAT || t == A_DEFLONG;
  });
  // The handler's function is not set here; addmess fills it in afterwards.
  if (!numeric || types.size() > kMaxNumeric) return false;
  out.kind = Handler::Kind::numeric;
  out.types = std::move(types);
  return true;
}

// ---- Dispatch ------------------------------------------------------------------------------

const Handler* findHandler(const MaxClass& cls, t_symbol* selector) {
  for (const auto& [sym, h] : cls.messages) {
    // Compares symbol pointers, which works because gensym returns the same symbol for the same
    // name.
    if (sym == selector) return &h;
  }
  return nullptr;
}

void doesNotUnderstand(const MaxClass& cls, t_symbol* selector) {
  printError(cls.name + ": doesn't understand \"" + selector->s_name + "\"");
}

void callHandler(const MaxClass& cls, const Handler& h, t_object* x, t_symbol* selector, long argc,
                 const t_atom* argv) {
  switch (h.kind) {
    case Handler::Kind::numeric: {
      NumArg args[kMaxNumeric];
      if (const long bad = convertNumeric(h.types, argc, argv, args); bad >= 0) {
        badArguments(cls, selector->s_name, h.types.size(), argv, bad);
        return;
      }
      // The object goes in as the first accumulated argument, so it precedes the numbers in the
      // handler's signature.
      callNumeric<void, kMaxNumeric>(h.fn, args, h.types.size(), static_cast<void*>(x));
      return;
    }
    case Handler::Kind::gimme: {
      AtomCopy copy(argc, argv);
      asFunction<void (*)(void*, t_symbol*, long, t_atom*)>(h.fn)(x, selector, copy.count(),
                                                                  copy.data());
      return;
    }
    case Handler::Kind::usurp:
      // A usurp handler gets the object alone; the message's atoms are dropped.
      asFunction<void (*)(void*)>(h.fn)(x);
      return;
    case Handler::Kind::cant:
      // A handler registered with A_CANT has a signature of its own that a message's atoms cannot
      // fill, so it is reported as unknown instead of called.
      doesNotUnderstand(cls, selector);
      return;
  }
}

t_object* constructObject(MaxClass& cls, long argc, const t_atom* argv) {
  if (!cls.ctor) return nullptr;
  // setup registers a class even when its creation types are unusable, so the refusal happens
  // here, at each attempt to make an object.
  if (!cls.ctorArgsOk) {
    badArguments(cls, "new");
    return nullptr;
  }
  void* x = nullptr;
  if (cls.ctorArgs.kind == Handler::Kind::gimme) {
    AtomCopy copy(argc, argv);
    // No object exists yet, so the constructor gets the class name as its symbol and then the
    // atoms.
    x = asFunction<void* (*)(t_symbol*, long, t_atom*)>(cls.ctor)(gensym(cls.name.c_str()),
                                                                  copy.count(), copy.data());
  } else {
    NumArg args[kMaxNumeric];
    if (const long bad = convertNumeric(cls.ctorArgs.types, argc, argv, args); bad >= 0) {
      badArguments(cls, "new", cls.ctorArgs.types.size(), argv, bad);
      return nullptr;
    }
    x = callNumeric<void*, kMaxNumeric>(cls.ctor, args, cls.ctorArgs.types.size());
  }
  return static_cast<t_object*>(x);
}

void destructObject(MaxClass& cls, t_object* x) {
  // The destructor runs before the extension's cleanup, which happens even when the class has no
  // destructor.
  if (cls.dtor) asFunction<void (*)(void*)>(cls.dtor)(x);
  if (cls.ex) maxJitCleanup(x);
}

void receiveMessage(MaxClass& cls, t_object* x, long inlet, t_symbol* selector, long argc,
                    const t_atom* argv) {
  static t_symbol* const sInt = gensym("int");
  static t_symbol* const sFloat = gensym("float");
  const Handler* h = findHandler(cls, selector);
  // A number reaches the handler of the other number type when its own is missing.
  if (!h && selector == sFloat) h = findHandler(cls, sInt);
  // With only an "int" handler, float 2.7 arrives there as 2, since convertNumeric goes by the
  // declared type and not by the selector.
  if (!h && selector == sInt) h = findHandler(cls, sFloat);
  // A cant handler counts as no handler, so the selector can still reach the extension or
  // "anything".
  if (h && h->kind != Handler::Kind::cant) {
    callHandler(cls, *h, x, selector, argc, argv);
    return;
  }
  // A true result means the extension has taken the message, and the search ends.
  if (cls.ex && maxJitReceive(cls, x, inlet, selector, argc, argv)) return;
  // The last resort of any message: the class's "anything" handler.
  static t_symbol* const sAnything = gensym("anything");
  // Only a gimme handler will do, as it is the kind that is passed the selector and so can tell
  // which message came.
  if (const Handler* any = findHandler(cls, sAnything); any && any->kind == Handler::Kind::gimme) {
    callHandler(cls, *any, x, selector, argc, argv);
    return;
  }
  doesNotUnderstand(cls, selector);
}

bool callAssist(MaxClass& cls, t_object* x, long kind, long index, std::string& text) {
  const Handler* h = findHandler(cls, gensym("assist"));
  // The call below passes five fixed arguments, so only a handler registered with A_CANT is
  // accepted.
  if (!h || h->kind != Handler::Kind::cant) return false;
  char buf[FLOCK_ASSIST_MAX] = {};
  asFunction<void (*)(void*, void*, long, long, char*)>(h->fn)(x, nullptr, kind, index, buf);
  // Ends the text within the buffer even if the handler filled it to the last byte.
  buf[FLOCK_ASSIST_MAX - 1] = '\0';
  text = buf;
  return true;
}

// ---- Classes -------------------------------------------------------------------------------

bool isMaxClass(const t_class* c) {
  MaxClasses& r = registry();
  std::lock_guard lock(r.mutex);
  return r.maxClassSet.count(c) != 0;
}

MaxClass* currentClass() {
  return gCurrentClass;
}

void beginPluginLoad(const std::string& patchName) {
  gLoadingName = patchName;
  gLoading = true;
  // Cleared so that a main that sets up no class yields null and not the class of an earlier load.
  gLoadedClass = nullptr;
}

MaxClass* endPluginLoad() {
  gLoading = false;
  return gLoadedClass;
}

}  // namespace flockhost::host

using namespace flockhost::host;

extern "C" {

void setup(t_class** slot, method constructor, method destructor, int32_t size, method /*menu*/,
           int type, ...) {
  const std::string name = gLoading ? gLoadingName : std::string("unnamed");
  auto cls = std::make_unique<MaxClass>(name, size > 0 ? static_cast<size_t>(size) : 0);
  // A record starts with a t_object, so a smaller or negative declared size is raised to hold one.
  if (cls->recordSize < sizeof(t_object)) cls->recordSize = sizeof(t_object);
  cls->ctor = constructor;
  cls->dtor = destructor;
  va_list rest;
  va_start(rest, type);
  // A_CANT is a readable list but says nothing about how to call a constructor, so it is refused
  // as well.
  cls->ctorArgsOk =
      readTypeList(type, rest, cls->ctorArgs) && cls->ctorArgs.kind != Handler::Kind::cant;
  va_end(rest);
  if (!cls->ctorArgsOk) printError(name + ": unsupported creation argument types");
  // Taken before the move below empties cls; the registry keeps the object at this address.
  MaxClass* c = cls.get();
  {
    MaxClasses& r = registry();
    std::lock_guard lock(r.mutex);
    r.maxClasses.push_back(std::move(cls));
    r.maxClassSet.insert(c);
  }
  gCurrentClass = c;
  // If main calls setup several times, the last class is the one endPluginLoad returns.
  if (gLoading) gLoadedClass = c;
  if (slot) *slot = c;
}

void addmess(method handler, const char* name, int type, ...) {
  MaxClass* cls = gCurrentClass;
  // Without a class set up before it, a registration is silently ignored.
  if (!cls || !handler || !name) return;
  Handler h;
  va_list rest;
  va_start(rest, type);
  const bool ok = readTypeList(type, rest, h);
  va_end(rest);
  if (!ok) {
    printError(cls->name + ": message \"" + name + "\" has unsupported argument types");
    return;
  }
  h.fn = handler;
  addHandler(*cls, gensym(name), std::move(h));
}

void addint(method handler) {
  if (gCurrentClass && handler) {
    // Replaces an earlier "int" handler, and also serves floats when the class has no "float" one.
    addHandler(*gCurrentClass, gensym("int"), {Handler::Kind::numeric, handler, {A_LONG}});
  }
}

void addbang(method handler) {
  if (gCurrentClass && handler) {
    // With no declared types, atoms sent along with a bang are ignored.
    addHandler(*gCurrentClass, gensym("bang"), {Handler::Kind::numeric, handler, {}});
  }
}

}  // extern "C"
