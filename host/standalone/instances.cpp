// flockhost's patch: instances, their outlets and cords, and the entries that make and free
// records and send through outlets.
#include <algorithm>
#include <mutex>
#include <string>
#include <unordered_map>

#include "console.hpp"
#include "matrix.hpp"
#include "records.hpp"
#include "standalone.hpp"
#include "support.hpp"

namespace flockhost::host {

namespace {

struct Instances {
  std::mutex mutex;
  std::unordered_map<const void*, Instance*> byRecord;
  std::unordered_map<std::string, Instance*> byName;
  std::vector<Instance*> order;  // named instances, oldest first
};

Instances& instances() {
  static auto* r = new Instances;
  return *r;
}

// Counts the nested deliveries of send, separately for each thread.
thread_local int tDepth = 0;
constexpr int kMaxDepth = 256;

}  // namespace

Instance* attachInstance(t_object* x, const std::string* name) {
  auto* inst = new Instance;
  inst->cls = patchClassOf(x->o_class);
  inst->record = x;
  if (name) inst->name = *name;
  Instances& r = instances();
  std::lock_guard lock(r.mutex);
  r.byRecord[x] = inst;
  return inst;
}

void detachInstance(t_object* x) {
  Instances& r = instances();
  Instance* inst = nullptr;
  {
    std::lock_guard lock(r.mutex);
    const auto it = r.byRecord.find(x);
    if (it == r.byRecord.end()) return;
    inst = it->second;
    r.byRecord.erase(it);
    if (inst->named) {
      r.byName.erase(inst->name);
      std::erase(r.order, inst);
    }
    for (Instance* other : r.order) {
      for (auto& outlet : other->outlets) {
        std::erase_if(outlet->cords, [inst](const Cord& c) { return c.to == inst; });
      }
    }
  }
  delete inst;
}

Instance* createInstance(ObjectClass* cls, std::string_view name, long argc, const t_atom* argv) {
  if (!cls) return nullptr;
  const std::string instanceName(name);
  t_object* x = constructInFrame(recordClassOf(cls), &instanceName, cls->name(),
                                 [&] { return cls->construct(argc, argv); });
  if (!x) return nullptr;
  Instance* inst = instanceOf(x);
  Instances& r = instances();
  std::lock_guard lock(r.mutex);
  inst->name = instanceName;
  inst->named = true;
  r.byName[inst->name] = inst;
  r.order.push_back(inst);
  return inst;
}

void destroyInstance(Instance* inst) {
  if (!inst) return;
  dropDeferred(inst->record);
  inst->cls->destruct(inst->record);
  releaseRecord(inst->record);
}

Instance* findInstance(std::string_view name) {
  Instances& r = instances();
  return lockedFind(r.mutex, r.byName, std::string(name));
}

Instance* instanceOf(const void* record) {
  if (!record) return nullptr;
  Instances& r = instances();
  return lockedFind(r.mutex, r.byRecord, record);
}

Instance* newestInstance() {
  Instances& r = instances();
  std::lock_guard lock(r.mutex);
  return r.order.empty() ? nullptr : r.order.back();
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

void endLine() {
  std::vector<std::pair<std::string, Instance*>> live;
  {
    Instances& r = instances();
    std::lock_guard lock(r.mutex);
    for (Instance* inst : r.order) live.emplace_back(inst->name, inst);
  }
  // An instance that an earlier one freed meanwhile is skipped.
  for (const auto& [name, inst] : live) {
    if (findInstance(name) == inst) inst->cls->lineEnded(inst->record);
  }
}

void* namedMatrix(t_symbol* name) {
  return findMatrix(name);
}

namespace {

// Searched each time rather than stored, because outlet_new shifts the existing outlets when it
// adds one.
long outletIndex(const Outlet* outlet) {
  const auto& all = outlet->owner->outlets;
  for (size_t i = 0; i < all.size(); ++i) {
    if (all[i].get() == outlet) return static_cast<long>(i);
  }
  return -1;
}

// A message out of an outlet: its line first, then along every cord.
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

}  // namespace

}  // namespace flockhost::host

using namespace flockhost::host;

extern "C" {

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
