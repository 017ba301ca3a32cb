// Max classes, instances, outlets and cords, and the typed calls into handlers.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "internal.hpp"

namespace flockhost::host {

namespace {

// ---- Typed calls ---------------------------------------------------------------------------

struct NumArg {
  bool isFloat;
  t_atom_long l;
  double d;
};

// The longest numeric argument list that can be called; readTypeList refuses more, and the args
// arrays are sized by it.
constexpr size_t kMaxNumeric = 4;

// Calls FN with the arguments ACC, then the numbers of ARGS, each in its declared C type, so
// that the function is called through exactly the type it was defined with.
template <class R, size_t Left, class... Acc>
R callNumeric(method fn, const NumArg* args, size_t n, Acc... acc) {
  // All numbers are now in the pack, and its types spell the function's signature. For a declared
  // long and float, called with x, n goes from 2 to 0 and the call is made as R(void*,
  // t_atom_long, double).
  if (n == 0) return asFunction<R (*)(Acc...)>(fn)(acc...);
  // Left bounds the templates the compiler must build, as n is known only at run time. Running out
  // of Left with numbers still to go cannot happen while type lists hold at most kMaxNumeric
  // entries.
  if constexpr (Left > 0) {
    if (args->isFloat) return callNumeric<R, Left - 1>(fn, args + 1, n - 1, acc..., args->d);
    return callNumeric<R, Left - 1>(fn, args + 1, n - 1, acc..., args->l);
  } else {
    return R();
  }
}

// The declared numbers from the atoms: a float where an integer is declared is truncated, an
// integer where a float is declared converted, a missing one 0. False on any other atom.
bool convertNumeric(const std::vector<short>& types, long argc, const t_atom* argv, NumArg* out) {
  // Loops over the declared types, not the atoms, so atoms beyond them are ignored.
  for (size_t i = 0; i < types.size(); ++i) {
    const bool wantFloat = types[i] == A_FLOAT;
    NumArg& a = out[i];
    a = {wantFloat, 0, 0.0};
    if (static_cast<long>(i) >= argc) continue;
    const t_atom& atom = argv[i];
    if (!isNumber(atom)) return false;
    if (wantFloat) {
      a.d = jit_atom_getfloat(&atom);
    } else {
      a.l = jit_atom_getlong(&atom);
    }
  }
  return true;
}

// A mutable copy of a message's atoms, for handlers that take t_atom*.
struct AtomCopy {
  // The handler may write to the copy without changing the sender's atoms, which emit passes on to
  // further cords. Pointers into it are good only until the call returns.
  explicit AtomCopy(long argc, const t_atom* argv) {
    if (argc > 0 && argv) atoms.assign(argv, argv + argc);
  }
  long count() const { return static_cast<long>(atoms.size()); }
  t_atom* data() { return atoms.empty() ? nullptr : atoms.data(); }
  std::vector<t_atom> atoms;
};

// ---- Registries ----------------------------------------------------------------------------

struct Registry {
  // Guards all the tables below. It is not recursive, so code that holds it must not call
  // findInstance, instanceOf, knownClass or a plug-in.
  std::mutex mutex;
  // Live records from newobject are here, named or not; byName and order hold only instances whose
  // construction finished.
  std::unordered_map<const void*, Instance*> byRecord;
  std::unordered_map<std::string, Instance*> byName;
  std::vector<Instance*> order;  // named instances, oldest first
  std::unordered_set<const t_class*> classes;
  std::unordered_map<std::string, ObjectClass*> hostClasses;
  std::vector<std::unique_ptr<MaxClass>> maxClasses;  // permanent, as plug-ins stay loaded
};

Registry& registry() {
  static auto* r = new Registry;
  return *r;
}

// What the host knows about a constructor call in progress (main thread only).
struct Construction {
  ObjectClass* cls;
  std::string name;
  // Records of this class made since the call began; those freed meanwhile are taken out by
  // forgetConstructed.
  std::vector<t_object*> made;
};
// A stack, because a constructor may create further instances; the last entry is the innermost
// call.
std::vector<Construction> gConstructions;

// The class that addmess, addint, addbang and max_addmethod_usurp_low add handlers to: the one
// last made by setup.
MaxClass* gCurrentClass = nullptr;
std::string gLoadingName;
bool gLoading = false;
MaxClass* gLoadedClass = nullptr;

// Counts nested sends per thread, so scheduler messages do not use up the main thread's allowance.
thread_local int tDepth = 0;
constexpr int kMaxDepth = 256;

bool knownClass(const t_class* c) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  return r.classes.count(c) != 0;
}

void forgetConstructed(t_object* x) {
  for (Construction& c : gConstructions) std::erase(c.made, x);
}

// Everything but the destructor: cords, outlets, the record, the tables.
void releaseInstance(Instance* inst) {
  if (!inst) return;
  Registry& r = registry();
  {
    std::lock_guard lock(r.mutex);
    r.byRecord.erase(inst->record);
    // An instance whose construction never finished is in byRecord only.
    if (inst->named) {
      r.byName.erase(inst->name);
      std::erase(r.order, inst);
    }
    // Cords into the instance must go before it is deleted, or a later emit would send to a dead
    // pointer. Its own outgoing cords go with its outlets.
    for (Instance* other : r.order) {
      for (auto& outlet : other->outlets) {
        std::erase_if(outlet->cords, [inst](const Cord& c) { return c.to == inst; });
      }
    }
  }
  // Otherwise createInstance would still find the freed record in its list after the constructor
  // returns.
  forgetConstructed(inst->record);
  std::free(inst->record);
  delete inst;
}

Handler makeHandler(Handler::Kind kind, method fn, std::vector<short> types = {}) {
  Handler h;
  h.kind = kind;
  h.fn = fn;
  h.types = std::move(types);
  return h;
}

void addHandler(MaxClass* cls, t_symbol* name, Handler h) {
  // A second registration of a name replaces the handler in its old place, so a name occurs at
  // most once.
  for (auto& [sym, existing] : cls->messages) {
    if (sym == name) {
      existing = std::move(h);
      return;
    }
  }
  cls->messages.emplace_back(name, std::move(h));
}

}  // namespace

bool ObjectClass::assist(t_object*, long, long, std::string&) {
  return false;
}

void ObjectClass::lineEnded(t_object*) {}

// ---- Type lists ----------------------------------------------------------------------------

bool readTypeList(int first, va_list rest, Handler& out) {
  constexpr int kMaxTypes = 8;  // a list longer than this lacks its closing 0
  std::vector<short> types;
  for (int t = first; t != A_NOTHING && static_cast<int>(types.size()) < kMaxTypes;
       t = va_arg(rest, int)) {
    types.push_back(static_cast<short>(t));
  }
  out = Handler{};
  if (types.size() == 1 && types[0] == A_GIMME) {
    out.kind = Handler::Kind::gimme;
    return true;
  }
  if (types.size() == 1 && types[0] == A_CANT) {
    out.kind = Handler::Kind::cant;
    return true;
  }
  // An empty list passes as well and means a numeric handler without arguments, such as one for
  // bang.
  const bool numeric = std::all_of(types.begin(), types.end(), [](short t) {
    return t == A_LONG || t == A_FLOAT || t == A_DEFLONG;
  });
  if (!numeric || types.size() > kMaxNumeric) return false;
  out.kind = Handler::Kind::numeric;
  out.types = std::move(types);
  return true;
}

// ---- MaxClass ------------------------------------------------------------------------------

const Handler* MaxClass::find(t_symbol* selector) const {
  // Symbols are interned, so comparing pointers compares names. The handler returned may move if
  // another is added.
  for (const auto& [sym, h] : messages) {
    if (sym == selector) return &h;
  }
  return nullptr;
}

void MaxClass::doesNotUnderstand(t_symbol* selector) const {
  printError(name() + ": doesn't understand \"" + selector->s_name + "\"");
}

void MaxClass::call(const Handler& h, t_object* x, t_symbol* selector, long argc,
                    const t_atom* argv) const {
  switch (h.kind) {
    case Handler::Kind::numeric: {
      NumArg args[kMaxNumeric];
      if (!convertNumeric(h.types, argc, argv, args)) {
        printError(name() + ": bad arguments for message \"" + selector->s_name + "\"");
        return;
      }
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
      // A usurp handler gets the object alone; the selector and atoms are dropped.
      asFunction<void (*)(void*)>(h.fn)(x);
      return;
    // Such handlers have signatures of their own, so a message must not reach them;
    // MaxClass::assist calls one directly with its known type.
    case Handler::Kind::cant:
      doesNotUnderstand(selector);
      return;
  }
}

t_object* MaxClass::construct(long argc, const t_atom* argv) {
  if (!ctor) return nullptr;
  void* x = nullptr;
  if (!ctorArgsOk) {
    printError(name() + ": bad arguments for message \"new\"");
    return nullptr;
  }
  if (ctorArgs.kind == Handler::Kind::gimme) {
    AtomCopy copy(argc, argv);
    x = asFunction<void* (*)(t_symbol*, long, t_atom*)>(ctor)(gensym(name().c_str()), copy.count(),
                                                              copy.data());
  } else {
    NumArg args[kMaxNumeric];
    if (!convertNumeric(ctorArgs.types, argc, argv, args)) {
      printError(name() + ": bad arguments for message \"new\"");
      return nullptr;
    }
    x = callNumeric<void*, kMaxNumeric>(ctor, args, ctorArgs.types.size());
  }
  return static_cast<t_object*>(x);
}

void MaxClass::destruct(t_object* x) {
  if (dtor) asFunction<void (*)(void*)>(dtor)(x);
  if (ex) wrapperCleanup(*this, x);
}

void MaxClass::receive(t_object* x, long inlet, t_symbol* selector, long argc, const t_atom* argv) {
  static t_symbol* const sInt = gensym("int");
  static t_symbol* const sFloat = gensym("float");
  // Tried in order: the class's own handler, the one for the other number type, the matrix
  // wrapper, "anything", then an error. A number that goes to the other type keeps its selector;
  // 2.7 reaches an int handler declared with a long as 2.
  const Handler* h = find(selector);
  // A number reaches the handler of the other number type when its own is missing.
  if (!h && selector == sFloat) h = find(sInt);
  if (!h && selector == sInt) h = find(sFloat);
  // A cant handler is not callable by message, so its name falls through to the wrapper and
  // "anything".
  if (h && h->kind != Handler::Kind::cant) {
    call(*h, x, selector, argc, argv);
    return;
  }
  if (ex && wrapperReceive(*this, x, inlet, selector, argc, argv)) return;
  // The last resort of any message: the class's "anything" handler.
  static t_symbol* const sAnything = gensym("anything");
  if (const Handler* any = find(sAnything); any && any->kind == Handler::Kind::gimme) {
    call(*any, x, selector, argc, argv);
    return;
  }
  doesNotUnderstand(selector);
}

bool MaxClass::assist(t_object* x, long kind, long index, std::string& text) {
  const Handler* h = find(gensym("assist"));
  if (!h || h->kind != Handler::Kind::cant) return false;
  // The buffer starts zeroed and its last byte is set again after the call, so the text ends even
  // when the handler writes nothing or fills all of it.
  char buf[FLOCK_ASSIST_MAX] = {};
  asFunction<void (*)(void*, void*, long, long, char*)>(h->fn)(x, nullptr, kind, index, buf);
  buf[FLOCK_ASSIST_MAX - 1] = '\0';
  text = buf;
  return true;
}

MaxClass* maxClassOf(const t_object* x) {
  Instance* inst = instanceOf(x);
  return inst ? dynamic_cast<MaxClass*>(inst->cls) : nullptr;
}

MaxClass* currentClass() {
  return gCurrentClass;
}

void discardRecord(t_object* x) {
  releaseInstance(instanceOf(x));
}

void beginPluginLoad(const std::string& patchName) {
  gLoadingName = patchName;
  gLoading = true;
  gLoadedClass = nullptr;
}

MaxClass* endPluginLoad() {
  gLoading = false;
  return gLoadedClass;
}

// ---- Instances -----------------------------------------------------------------------------

Instance* createInstance(ObjectClass* cls, std::string_view name, long argc, const t_atom* argv) {
  if (!cls) return nullptr;
  // Pushed before the constructor runs, so that newobject can record what is made and give it its
  // name early; outlet lines printed from the constructor then carry it.
  gConstructions.push_back({cls, std::string(name), {}});
  t_object* x = cls->construct(argc, argv);
  // Moved off the stack first: releaseInstance erases from the lists still on it, which would
  // otherwise include the one looped over below.
  Construction done = std::move(gConstructions.back());
  gConstructions.pop_back();
  // A record the constructor made but did not give back (a failed construction) is released
  // without its destructor, which never saw a finished object.
  for (t_object* other : done.made) {
    if (other != x) releaseInstance(instanceOf(other));
  }
  if (!x) return nullptr;
  // x must be one of the records made during this very call; a pointer to an older object or to
  // anything else is refused.
  Instance* inst =
      std::find(done.made.begin(), done.made.end(), x) != done.made.end() ? instanceOf(x) : nullptr;
  if (!inst) {
    printError(cls->name() + ": constructor gave no new object");
    return nullptr;
  }
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  inst->name = std::string(name);
  // Only now can findInstance reach it. The name must be unused, as execute checks, since byName
  // holds one instance per name.
  inst->named = true;
  r.byName[inst->name] = inst;
  r.order.push_back(inst);
  return inst;
}

void destroyInstance(Instance* inst) {
  if (!inst) return;
  // Work already queued for the record is dropped before the destructor runs. The destructor still
  // finds the instance in the tables, and only afterwards is the memory released.
  dropDeferred(inst->record);
  inst->cls->destruct(inst->record);
  releaseInstance(inst);
}

Instance* findInstance(std::string_view name) {
  Registry& r = registry();
  return lockedFind(r.mutex, r.byName, std::string(name));
}

Instance* instanceOf(const void* record) {
  if (!record) return nullptr;
  Registry& r = registry();
  return lockedFind(r.mutex, r.byRecord, record);
}

t_object* recordOf(const Instance* inst) {
  return inst ? inst->record : nullptr;
}
const std::string& nameOf(const Instance* inst) {
  return inst->name;
}
const std::string& classNameOf(const Instance* inst) {
  return inst->cls->name();
}
long inletCount(const Instance* inst) {
  return inst->inlets;
}
long outletCount(const Instance* inst) {
  return static_cast<long>(inst->outlets.size());
}

void setInletCount(t_object* record, long count) {
  if (Instance* inst = instanceOf(record)) inst->inlets = std::max(1L, count);
}

bool connect(Instance* from, long outlet, Instance* to, long inlet) {
  if (!from || !to || outlet < 0 || outlet >= outletCount(from) || inlet < 0 ||
      inlet >= to->inlets) {
    return false;
  }
  std::vector<Cord>& cords = from->outlets[static_cast<size_t>(outlet)]->cords;
  const bool exists = std::any_of(cords.begin(), cords.end(),
                                  [&](const Cord& c) { return c.to == to && c.inlet == inlet; });
  // An identical cord is not added again but still counts as success, so repeating a connect line
  // does not double the messages.
  if (!exists) cords.push_back({to, inlet});
  return true;
}

void send(Instance* to, long inlet, t_symbol* selector, long argc, const t_atom* argv) {
  if (!to || !selector) return;
  // Stops endless loops in a patch: with 256 sends already nested on this thread, the next one is
  // dropped with an error.
  if (tDepth >= kMaxDepth) {
    printError("stack overflow: message \"" + std::string(selector->s_name) + "\" to " + to->name +
               " dropped");
    return;
  }
  ++tDepth;
  to->cls->receive(to->record, inlet, selector, argc < 0 ? 0 : argc, argv);
  --tDepth;
}

std::string assistText(Instance* inst, long kind, long index) {
  std::string text;
  if (inst) inst->cls->assist(inst->record, kind, index, text);
  return text;
}

void endLine() {
  std::vector<std::pair<std::string, Instance*>> live;
  {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    // Copied out so that lineEnded runs without the lock, as it may look up, create or free
    // instances.
    for (Instance* inst : r.order) live.emplace_back(inst->name, inst);
  }
  // An instance that an earlier one freed meanwhile is skipped.
  for (const auto& [name, inst] : live) {
    if (findInstance(name) == inst) inst->cls->lineEnded(inst->record);
  }
}

long outletIndex(const Outlet* outlet) {
  const auto& all = outlet->owner->outlets;
  for (size_t i = 0; i < all.size(); ++i) {
    if (all[i].get() == outlet) return static_cast<long>(i);
  }
  return -1;
}

void emit(Outlet* outlet, t_symbol* selector, long argc, const t_atom* argv) {
  if (!outlet) return;
  if (argc < 0 || !argv) argc = 0;
  // The line is printed before delivery, so an outlet's line comes ahead of those its message
  // causes downstream.
  if (outletLinesOn()) {
    std::string line = outlet->owner->name;
    line += ' ';
    line += std::to_string(outletIndex(outlet));
    line += ": ";
    appendMessage(line, selector, argc, argv);
    printLine(line);
  }
  // Goes by index and copies each cord, because a handler may connect more cords and move the
  // vector during send.
  for (size_t i = 0; i < outlet->cords.size(); ++i) {
    const Cord cord = outlet->cords[i];
    send(cord.to, cord.inlet, selector, argc, argv);
  }
}

// ---- Classes and runs ----------------------------------------------------------------------

void registerClass(ObjectClass* cls) {
  if (!cls) return;
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  // The class is not owned and must stay alive. A later class of the same name takes over in
  // findClass.
  r.hostClasses[cls->name()] = cls;
  r.classes.insert(cls);
}

ObjectClass* findClass(std::string_view name, const std::string& dir, std::string* reason) {
  {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    if (auto it = r.hostClasses.find(std::string(name)); it != r.hostClasses.end()) {
      return it->second;
    }
  }
  // Called without the lock, because the plug-in's main reaches setup, which takes the same mutex.
  return loadPluginClass(dir, name, reason);
}

void beginRun(std::ostream& out, uint32_t seed) {
  makeCallerMainThread();
  setConsoleStream(&out);
  seedRandom(seed);
  resetDeferred();
}

void endRun() {
  for (;;) {
    Instance* newest = nullptr;
    {
      Registry& r = registry();
      std::lock_guard lock(r.mutex);
      if (r.order.empty()) break;
      // The newest is looked up anew each round, since a destructor may free other instances too.
      // Going from the back frees instances in the reverse order of creation.
      newest = r.order.back();
    }
    destroyInstance(newest);
  }
  resetDeferred();
  stopScheduler();
  // Set back only after the instances are gone, so that what their destructors print still goes to
  // the run's stream.
  setConsoleStream(nullptr);
  setOutletLines(true);
}

}  // namespace flockhost::host

using namespace flockhost::host;

extern "C" {

void setup(t_class** slot, method constructor, method destructor, int32_t size, method /*menu*/,
           int type, ...) {
  const std::string name = gLoading ? gLoadingName : std::string("unnamed");
  auto cls = std::make_unique<MaxClass>(name, size > 0 ? static_cast<size_t>(size) : 0);
  cls->ctor = constructor;
  cls->dtor = destructor;
  va_list rest;
  va_start(rest, type);
  // A list that cannot be called does not stop the registration: the class exists, but construct
  // refuses to make objects of it.
  cls->ctorArgsOk =
      readTypeList(type, rest, cls->ctorArgs) && cls->ctorArgs.kind != Handler::Kind::cant;
  va_end(rest);
  if (!cls->ctorArgsOk) printError(name + ": unsupported creation argument types");
  MaxClass* c = cls.get();
  {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    r.maxClasses.push_back(std::move(cls));
    r.classes.insert(c);
  }
  gCurrentClass = c;
  if (gLoading) gLoadedClass = c;
  if (slot) *slot = c;
}

void addmess(method handler, const char* name, int type, ...) {
  MaxClass* cls = gCurrentClass;
  if (!cls || !handler || !name) return;
  Handler h;
  va_list rest;
  va_start(rest, type);
  const bool ok = readTypeList(type, rest, h);
  va_end(rest);
  if (!ok) {
    printError(cls->name() + ": message \"" + name + "\" has unsupported argument types");
    return;
  }
  // Set after readTypeList, which resets the whole handler.
  h.fn = handler;
  addHandler(cls, gensym(name), std::move(h));
}

void addint(method handler) {
  if (gCurrentClass && handler) {
    addHandler(gCurrentClass, gensym("int"),
               makeHandler(Handler::Kind::numeric, handler, {A_LONG}));
  }
}

void addbang(method handler) {
  if (gCurrentClass && handler) {
    addHandler(gCurrentClass, gensym("bang"), makeHandler(Handler::Kind::numeric, handler));
  }
}

void max_addmethod_usurp_low(method f, const char* name) {
  if (gCurrentClass && f && name) {
    addHandler(gCurrentClass, gensym(name), makeHandler(Handler::Kind::usurp, f));
  }
}

void* newobject(t_class* c) {
  if (!c || !knownClass(c)) return nullptr;
  auto* cls = static_cast<ObjectClass*>(c);
  auto* x = static_cast<t_object*>(allocBytes(cls->recordSize(), true));
  if (!x) return nullptr;
  auto* inst = new Instance;
  inst->cls = cls;
  inst->record = x;
  x->o_class = c;
  x->o_host = inst;
  // Only a record of the class under construction is noted; createInstance goes by this list to
  // accept or release it. Other records stay unnamed and are not released there.
  if (!gConstructions.empty() && gConstructions.back().cls == cls) {
    inst->name = gConstructions.back().name;
    gConstructions.back().made.push_back(x);
  }
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  r.byRecord[x] = inst;
  return x;
}

void freeobject(t_object* x) {
  destroyInstance(instanceOf(x));
}

void* outlet_new(void* x, const char* /*type*/) {
  Instance* inst = instanceOf(x);
  if (!inst) return nullptr;
  auto outlet = std::make_unique<Outlet>();
  outlet->owner = inst;
  Outlet* o = outlet.get();
  // Plug-ins create outlets from right to left, so each new one goes in front: after two calls the
  // second outlet is 0 and the first has become 1. The list holds pointers, so outlets already
  // handed out do not move.
  inst->outlets.insert(inst->outlets.begin(), std::move(outlet));
  return o;
}

void* outlet_bang(void* outlet) {
  static t_symbol* const sBang = gensym("bang");
  emit(static_cast<Outlet*>(outlet), sBang, 0, nullptr);
  return nullptr;
}

void* outlet_list(void* outlet, t_symbol* /*selector*/, short argc, t_atom* argv) {
  static t_symbol* const sList = gensym("list");
  // The selector given is ignored; the message goes out as "list" whatever it was.
  emit(static_cast<Outlet*>(outlet), sList, argc, argv);
  return nullptr;
}

void* outlet_anything(void* outlet, t_symbol* selector, short argc, t_atom* argv) {
  // send drops a message without a selector, so a null one becomes the empty symbol.
  emit(static_cast<Outlet*>(outlet), selector ? selector : gensym(""), argc, argv);
  return nullptr;
}

}  // extern "C"
