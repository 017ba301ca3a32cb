// flockhost's patch: instances, outlets and cords, and the plug-in classes as patch classes.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "atoms.hpp"
#include "backend.hpp"
#include "console.hpp"
#include "maths.hpp"
#include "matrix.hpp"
#include "memory.hpp"
#include "standalone.hpp"
#include "support.hpp"

namespace flockhost::host {

namespace {

// A plug-in's class as a patch class: every call goes to the shared rules.
class PluginClass final : public ObjectClass {
 public:
  explicit PluginClass(MaxClass& cls) : ObjectClass(cls.name, cls.recordSize), cls_(cls) {}
  t_object* construct(long argc, const t_atom* argv) override {
    return constructObject(cls_, argc, argv);
  }
  void destruct(t_object* x) override { destructObject(cls_, x); }
  void receive(t_object* x, long inlet, t_symbol* selector, long argc,
               const t_atom* argv) override {
    receiveMessage(cls_, x, inlet, selector, argc, argv);
  }
  bool assist(t_object* x, long kind, long index, std::string& text) override {
    return assistText(cls_, x, kind, index, text);
  }

 private:
  // Held by reference while the adapter itself is permanent, so the MaxClass has to stay alive as
  // long as the process uses it.
  MaxClass& cls_;
};

// The mutex guards all the tables. An instance enters byRecord as soon as newobject makes it, but
// byName and order only once createInstance has accepted it.
struct Registry {
  std::mutex mutex;
  std::unordered_map<const void*, Instance*> byRecord;
  std::unordered_map<std::string, Instance*> byName;
  std::vector<Instance*> order;  // named instances, oldest first
  // Lets patchClassOf recognise a host class by its address before it casts the pointer down to
  // ObjectClass.
  std::unordered_set<const t_class*> hostMade;
  std::unordered_map<std::string, ObjectClass*> hostClasses;
  std::vector<std::unique_ptr<PluginClass>> pluginClasses;  // permanent
};

Registry& registry() {
  static auto* r = new Registry;
  return *r;
}

// What the host knows about a constructor call in progress (main thread only).
struct Construction {
  ObjectClass* cls;
  std::string name;
  // Filled by newobject, so that createInstance can tell which records came out of this very call.
  std::vector<t_object*> made;
};
// Used as a stack, since a constructor may itself create further instances; newobject looks only
// at the innermost entry.
std::vector<Construction> gConstructions;

// Counts the nested deliveries of send, separately for each thread.
thread_local int tDepth = 0;
constexpr int kMaxDepth = 256;

// The patch class behind a class pointer given to newobject, or null.
ObjectClass* patchClassOf(t_class* c) {
  if (!c) return nullptr;
  if (isMaxClass(c)) return pluginObjectClass(*static_cast<MaxClass*>(c));
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  return r.hostMade.count(c) ? static_cast<ObjectClass*>(c) : nullptr;
}

// Keeps a record freed during a constructor call from staying in a made list, where createInstance
// would look it up or accept it by its old address.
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
    if (inst->named) {
      r.byName.erase(inst->name);
      std::erase(r.order, inst);
    }
    // Cords hold plain pointers, so those leading here must go before the instance does; otherwise
    // emit would send to freed memory.
    for (Instance* other : r.order) {
      for (auto& outlet : other->outlets) {
        std::erase_if(outlet->cords, [inst](const Cord& c) { return c.to == inst; });
      }
    }
  }
  // The tables let go of the address before the memory is released, since the allocator may hand
  // the same address out again. Deleting the instance then frees its outlets and their cords.
  untrackRecord(inst->record);
  forgetConstructed(inst->record);
  releaseBytes(inst->record);
  delete inst;
}

}  // namespace

bool ObjectClass::assist(t_object*, long, long, std::string&) {
  return false;
}

void ObjectClass::lineEnded(t_object*) {}

// The adapter is made on first use and kept in peer, so a class always maps to the same
// ObjectClass pointer. newobject depends on that when it compares classes by address.
ObjectClass* pluginObjectClass(MaxClass& cls) {
  if (!cls.peer) {
    auto adapter = std::make_unique<PluginClass>(cls);
    cls.peer = adapter.get();
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    r.pluginClasses.push_back(std::move(adapter));
  }
  return static_cast<PluginClass*>(cls.peer);
}

// ---- Instances -----------------------------------------------------------------------------

Instance* createInstance(ObjectClass* cls, std::string_view name, long argc, const t_atom* argv) {
  if (!cls) return nullptr;
  // Pushed before the constructor runs, so that newobject can give the record its name at once and
  // outlet lines printed during construction already carry it.
  gConstructions.push_back({cls, std::string(name), {}});
  t_object* x = cls->construct(argc, argv);
  // Taken off the stack before any release: releaseInstance erases from the made lists still on
  // the stack, which would disturb the loop below if this list were among them.
  Construction done = std::move(gConstructions.back());
  gConstructions.pop_back();
  // A record the constructor made but did not give back (a failed construction) is released
  // without its destructor, which never saw a finished object.
  for (t_object* other : done.made) {
    if (other != x) releaseInstance(instanceOf(other));
  }
  if (!x) return nullptr;
  // Only a record made during this call and still alive is accepted; a constructor that hands back
  // an older object ends in the error below.
  Instance* inst =
      std::find(done.made.begin(), done.made.end(), x) != done.made.end() ? instanceOf(x) : nullptr;
  if (!inst) {
    printError(cls->name() + ": constructor gave no new object");
    return nullptr;
  }
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  inst->name = std::string(name);
  // From here on endLine and endRun reach the instance, and releaseInstance knows it has name
  // entries to remove.
  inst->named = true;
  r.byName[inst->name] = inst;
  r.order.push_back(inst);
  return inst;
}

// The order matters: deferred work goes first so that none runs on a dying record, then the
// destructor runs while outlets, cords and lookup still work, and only then is everything
// released.
void destroyInstance(Instance* inst) {
  if (!inst) return;
  dropDeferred(inst->record);
  inst->cls->destruct(inst->record);
  releaseInstance(inst);
}

Instance* findInstance(std::string_view name) {
  Registry& r = registry();
  return lockedFind(r.mutex, r.byName, std::string(name));
}

// Looks the address up instead of reading the record, so a pointer that is not a live record gives
// null without being dereferenced.
Instance* instanceOf(const void* record) {
  if (!record) return nullptr;
  Registry& r = registry();
  return lockedFind(r.mutex, r.byRecord, record);
}

t_object* recordOf(const Instance* inst) {
  return inst ? inst->record : nullptr;
}
// This and the accessors below need a non-null instance, unlike recordOf.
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

// At least one inlet remains: a count of 0 or less becomes 1. An unknown record is ignored.
void setInletCount(t_object* record, long count) {
  if (Instance* inst = instanceOf(record)) inst->inlets = std::max(1L, count);
}

// Returns false for a null end or an index out of range; with two outlets only 0 and 1 pass.
// Repeating an existing cord succeeds without adding a second one, so a message is not delivered
// twice.
bool connect(Instance* from, long outlet, Instance* to, long inlet) {
  if (!from || !to || outlet < 0 || outlet >= outletCount(from) || inlet < 0 ||
      inlet >= to->inlets) {
    return false;
  }
  std::vector<Cord>& cords = from->outlets[static_cast<size_t>(outlet)]->cords;
  const bool exists = std::any_of(cords.begin(), cords.end(),
                                  [&](const Cord& c) { return c.to == to && c.inlet == inlet; });
  if (!exists) cords.push_back({to, inlet});
  return true;
}

void send(Instance* to, long inlet, t_symbol* selector, long argc, const t_atom* argv) {
  if (!to || !selector) return;
  // Stops a patch whose cords form a loop before it exhausts the real stack. With 256 deliveries
  // already nested on this thread, the next message is reported and dropped.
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

// Copies the list under the lock and calls lineEnded without it, because findInstance takes the
// same non-recursive mutex and a handler may create or free instances. Those created meanwhile are
// not called this time.
void endLine() {
  std::vector<std::pair<std::string, Instance*>> live;
  {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    for (Instance* inst : r.order) live.emplace_back(inst->name, inst);
  }
  // An instance that an earlier one freed meanwhile is skipped.
  for (const auto& [name, inst] : live) {
    // The copied pointer is compared with the current entry before it is used, as it may already
    // be dangling; this is why the name is copied too.
    if (findInstance(name) == inst) inst->cls->lineEnded(inst->record);
  }
}

// Searched each time rather than stored, because outlet_new shifts the existing outlets when it
// adds one.
long outletIndex(const Outlet* outlet) {
  const auto& all = outlet->owner->outlets;
  for (size_t i = 0; i < all.size(); ++i) {
    if (all[i].get() == outlet) return static_cast<long>(i);
  }
  return -1;
}

// The outlet's own line is printed before the message is delivered, so it stands above whatever
// the receivers print in response.
void emit(Outlet* outlet, t_symbol* selector, long argc, const t_atom* argv) {
  if (!outlet) return;
  if (argc < 0 || !argv) argc = 0;
  if (outletLinesOn()) {
    std::string line = outlet->owner->name;
    line += ' ';
    line += std::to_string(outletIndex(outlet));
    line += ": ";
    appendMessage(line, selector, argc, argv);
    printLine(line);
  }
  // A receiver may add or remove cords while it handles the message. Hence the index, the size
  // read anew on each pass and the copied cord; an iterator or reference could be left dangling.
  for (size_t i = 0; i < outlet->cords.size(); ++i) {
    const Cord cord = outlet->cords[i];
    send(cord.to, cord.inlet, selector, argc, argv);
  }
}

void* namedMatrix(t_symbol* name) {
  return findMatrix(name);
}

// ---- Classes and runs ----------------------------------------------------------------------

void registerClass(ObjectClass* cls) {
  if (!cls) return;
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  r.hostClasses[cls->name()] = cls;
  r.hostMade.insert(cls);
}

// Host classes win over plug-ins of the same name. The lock is dropped before loading, since
// pluginObjectClass takes the same mutex.
ObjectClass* findClass(std::string_view name, const std::string& dir, std::string* reason) {
  {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    if (auto it = r.hostClasses.find(std::string(name)); it != r.hostClasses.end()) {
      return it->second;
    }
  }
  return loadPluginClass(dir, name, reason);
}

// Only the stream's address is kept, so it must outlive the run, up to the end of endRun.
void beginRun(std::ostream& out, uint32_t seed) {
  makeCallerMainThread();
  setConsoleStream(&out);
  seedRandom(seed);
  resetDeferred();
}

// Frees the named instances newest first. The last one is read anew on each pass because a
// destructor may free others, and the lock is released first because destroyInstance needs it. The
// stream is reset after that, so lines printed by destructors still reach the run's output.
void endRun() {
  for (;;) {
    Instance* newest = nullptr;
    {
      Registry& r = registry();
      std::lock_guard lock(r.mutex);
      if (r.order.empty()) break;
      newest = r.order.back();
    }
    destroyInstance(newest);
  }
  resetDeferred();
  stopScheduler();
  setConsoleStream(nullptr);
  setOutletLines(true);
}

}  // namespace flockhost::host

namespace flockhost::backend {

void setInlets(t_object* record, long count) {
  host::setInletCount(record, count);
}

// Releases the record without running its destructor; a record with no instance is ignored.
void discardRecord(t_object* record) {
  host::releaseInstance(host::instanceOf(record));
}

// Only the matrix's name travels, as a single symbol atom; whoever receives it looks the matrix up
// by that name.
void sendMatrix(void* outlet, const host::Matrix* m) {
  t_atom name = host::atomSym(host::matrixName(m));
  outlet_anything(outlet, _jit_sym_jit_matrix, 1, &name);
}

int32_t initialMatrixDims() {
  return 2;
}

void* rawAlloc(size_t size, bool zeroed) {
  return zeroed ? std::calloc(1, size) : std::malloc(size);
}
void* rawResize(void* p, size_t size) {
  return std::realloc(p, size);
}
void rawFree(void* p) {
  std::free(p);
}

std::atomic<uint32_t>& randomState() {
  static std::atomic<uint32_t> state{1};
  return state;
}

}  // namespace flockhost::backend

using namespace flockhost::host;

extern "C" {

// Makes the record and its Instance and registers both, but leaves the instance unnamed;
// createInstance completes that once the constructor has returned.
void* newobject(t_class* c) {
  ObjectClass* cls = patchClassOf(c);
  if (!cls) return nullptr;
  auto* x = static_cast<t_object*>(allocBytes(cls->recordSize(), true));
  if (!x) return nullptr;
  auto* inst = new Instance;
  inst->cls = cls;
  inst->record = x;
  x->o_class = c;
  x->o_host = inst;
  // The class must match, so that an object of another class made inside a constructor does not
  // take the name meant for the outer one.
  if (!gConstructions.empty() && gConstructions.back().cls == cls) {
    inst->name = gConstructions.back().name;
    gConstructions.back().made.push_back(x);
  }
  trackRecord(x);
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  r.byRecord[x] = inst;
  return x;
}

// A null or unknown pointer finds no instance and nothing happens, so a record already released is
// not destroyed again.
void freeobject(t_object* x) {
  destroyInstance(instanceOf(x));
}

void* outlet_new(void* x, const char* /*type*/) {
  Instance* inst = instanceOf(x);
  if (!inst) return nullptr;
  auto outlet = std::make_unique<Outlet>();
  outlet->owner = inst;
  Outlet* o = outlet.get();
  // Each new outlet goes to the front, so the last one created has index 0: creating A, B, then C
  // gives C, B, A. The outlets are held by unique_ptr, so the pointer returned here stays valid
  // when the vector shifts.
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
  emit(static_cast<Outlet*>(outlet), sList, argc, argv);
  return nullptr;
}

void* outlet_anything(void* outlet, t_symbol* selector, short argc, t_atom* argv) {
  emit(static_cast<Outlet*>(outlet), selector ? selector : gensym(""), argc, argv);
  return nullptr;
}

}  // extern "C"
