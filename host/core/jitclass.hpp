// Jitter classes, objects and attributes: registration, construction, the method calls by
// class kind and the attribute descriptors (jit_attr_offset).
#pragma once

#include <utility>
#include <vector>

#include "jitapi.h"

namespace flockhost::host {

enum class JitKind { user, matrix, mop, io, list, attr };

struct Attribute;
struct Mop;

struct JitClass {
  JitKind kind = JitKind::user;
  t_symbol* name = nullptr;
  method ctor = nullptr;
  method dtor = nullptr;
  size_t size = sizeof(t_jit_object);
  std::vector<std::pair<t_symbol*, std::pair<method, long>>> methods;
  std::vector<Attribute*> attrs;  // owned, in registration order
  Mop* mop = nullptr;             // the adornment template, owned
  bool registered = false;
};

JitClass* builtinClass(JitKind kind);
bool isJitUserClass(const void* c);  // made by jit_class_new
// The class of a live Jitter object, or null.
JitClass* jitClassOf(const void* x);
void trackJitObject(void* x);
void untrackJitObject(void* x);

Attribute* findAttr(const JitClass* cls, t_symbol* name);
t_jit_err attrSet(void* x, Attribute* attr, long argc, const t_atom* argv);
// The attribute's values; empty when it has none.
std::vector<t_atom> attrGet(void* x, Attribute* attr);
t_symbol* attrName(const Attribute* attr);
// A user object's method of that name and its type, or {null, 0}.
std::pair<method, long> findMethod(const JitClass* cls, t_symbol* name);
t_jit_err callMethod68(method m, void* x, t_symbol* name, long argc, const t_atom* argv);

}  // namespace flockhost::host
