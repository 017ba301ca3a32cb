// flockhost's classes: the host-made ones by name, and each plug-in class as a patch class.
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "standalone.hpp"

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
    return callAssist(cls_, x, kind, index, text);
  }
  MaxClass& maxClass() const { return cls_; }

 private:
  MaxClass& cls_;
};

struct PatchClasses {
  std::mutex mutex;
  std::unordered_set<const t_class*> hostMade;
  std::unordered_map<std::string, ObjectClass*> hostClasses;
  std::vector<std::unique_ptr<PluginClass>> pluginClasses;  // permanent
};

PatchClasses& registry() {
  static auto* r = new PatchClasses;
  return *r;
}

}  // namespace

bool ObjectClass::assist(t_object*, long, long, std::string&) {
  return false;
}

void ObjectClass::lineEnded(t_object*) {}

ObjectClass* pluginObjectClass(MaxClass& cls) {
  if (!cls.peer) {
    auto adapter = std::make_unique<PluginClass>(cls);
    cls.peer = adapter.get();
    PatchClasses& r = registry();
    std::lock_guard lock(r.mutex);
    r.pluginClasses.push_back(std::move(adapter));
  }
  return static_cast<PluginClass*>(cls.peer);
}

ObjectClass* patchClassOf(const t_class* c) {
  if (!c) return nullptr;
  if (isMaxClass(c)) return pluginObjectClass(*static_cast<MaxClass*>(const_cast<t_class*>(c)));
  PatchClasses& r = registry();
  std::lock_guard lock(r.mutex);
  return r.hostMade.count(c) ? static_cast<ObjectClass*>(const_cast<t_class*>(c)) : nullptr;
}

const t_class* recordClassOf(ObjectClass* cls) {
  if (const auto* plugin = dynamic_cast<const PluginClass*>(cls)) return &plugin->maxClass();
  return cls;
}

size_t hostMadeRecordSize(const t_class* c) {
  PatchClasses& r = registry();
  std::lock_guard lock(r.mutex);
  return r.hostMade.count(c) ? static_cast<const ObjectClass*>(c)->recordSize() : 0;
}

void registerClass(ObjectClass* cls) {
  if (!cls) return;
  PatchClasses& r = registry();
  std::lock_guard lock(r.mutex);
  r.hostClasses[cls->name()] = cls;
  r.hostMade.insert(cls);
}

ObjectClass* findClass(std::string_view name, const std::string& dir, std::string* reason) {
  {
    PatchClasses& r = registry();
    std::lock_guard lock(r.mutex);
    if (auto it = r.hostClasses.find(std::string(name)); it != r.hostClasses.end()) {
      return it->second;
    }
  }
  return loadPluginClass(dir, name, reason);
}

}  // namespace flockhost::host
