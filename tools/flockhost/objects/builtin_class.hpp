// A host-made class whose every instance holds one C++ object of type T. The host's record
// (zeroed bytes from newobject) only points at it, so T may own files, surfaces and vectors.
//
// T provides:
//   static std::unique_ptr<T> create(t_object* x, long argc, const t_atom* argv)
//       null after printing why (the host then releases the record unused);
//   void receive(long inlet, t_symbol* selector, long argc, const t_atom* argv);
//   static std::string assistText(long kind, long index)   empty: no text;
//   optionally void lineEnded().
// Its destructor runs when the instance is freed.
#pragma once

#include <memory>
#include <string>

#include "flockhost/host.hpp"

namespace flockhost::tools {

// An error line on the host's console, "error: TEXT", made as the plug-ins' errors are.
inline void consoleError(const std::string& text) {
  object_error(nullptr, "%s", text.c_str());
}

// The console line for a message the object has no use for, worded as the host's own.
inline void notUnderstood(const std::string& className, t_symbol* selector) {
  consoleError(className + ": doesn't understand \"" + selector->s_name + "\"");
}

template <class T>
class BuiltinClass final : public host::ObjectClass {
 public:
  explicit BuiltinClass(std::string name) : ObjectClass(std::move(name), sizeof(Record)) {}

  t_object* construct(long argc, const t_atom* argv) override {
    auto* x = static_cast<Record*>(newobject(this));
    if (!x) return nullptr;
    x->self = T::create(&x->header, argc, argv).release();
    return x->self ? &x->header : nullptr;
  }
  void destruct(t_object* x) override { delete self(x); }
  void receive(t_object* x, long inlet, t_symbol* selector, long argc,
               const t_atom* argv) override {
    self(x)->receive(inlet, selector, argc, argv);
  }
  bool assist(t_object*, long kind, long index, std::string& text) override {
    text = T::assistText(kind, index);
    return !text.empty();
  }
  void lineEnded(t_object* x) override {
    if constexpr (requires(T & t) { t.lineEnded(); }) self(x)->lineEnded();
  }

 private:
  struct Record {
    t_object header;
    T* self;
  };
  static T* self(t_object* x) { return reinterpret_cast<Record*>(x)->self; }
};

}  // namespace flockhost::tools
