// A Max test object that shows what the host delivers: every handler echoes its arguments
// out of an outlet. Built three times with PROBE_CTOR choosing the creation arguments:
// 1 typed (integer, float, optional integer), 2 any atoms, 0 none. Only the typed build has
// a float handler, so the others show a float reaching the integer handler. Handlers take
// the record as void*, the very type the host calls them with.
#include <cstring>
#include <string>

#include "maxapi.h"

namespace {

struct Probe {
  t_object ob;
  void* out[3];  // left to right
  t_atom args[8];
  short argCount;
};

t_class* gClass = nullptr;

void sendList(Probe* x, int outlet, const char* selector, std::initializer_list<t_atom> atoms) {
  outlet_anything(x->out[outlet], gensym(selector), static_cast<short>(atoms.size()),
                  const_cast<t_atom*>(atoms.begin()));
}

t_atom longAtom(t_atom_long v) {
  t_atom a;
  atom_setlong(&a, v);
  return a;
}
t_atom floatAtom(double v) {
  t_atom a;
  atom_setfloat(&a, v);
  return a;
}
t_atom symAtom(const char* s) {
  t_atom a;
  atom_setsym(&a, gensym(s));
  return a;
}

Probe* make() {
  auto* x = static_cast<Probe*>(newobject(gClass));
  if (!x) return nullptr;
  for (int i = 2; i >= 0; --i) x->out[i] = outlet_new(x, nullptr);
  return x;
}

// Creation: a first argument of -1 gives up after newobject, -2 frees its record first.
void* finish(Probe* x, t_atom_long first) {
  if (first == -1) return nullptr;
  if (first == -2) {
    freeobject(&x->ob);
    return nullptr;
  }
  return x;
}

[[maybe_unused]] void* newTyped(t_atom_long a, double b, t_atom_long c) {
  Probe* x = make();
  if (!x) return nullptr;
  x->args[0] = longAtom(a);
  x->args[1] = floatAtom(b);
  x->args[2] = longAtom(c);
  x->argCount = 3;
  return finish(x, a);
}

[[maybe_unused]] void* newGimme(t_symbol* classname, long argc, t_atom* argv) {
  Probe* x = make();
  if (!x) return nullptr;
  x->args[0] = symAtom(classname->s_name);
  x->argCount = 1;
  for (long i = 0; i < argc && x->argCount < 8; ++i) x->args[x->argCount++] = argv[i];
  return finish(x, argc > 0 && argv[0].a_type == A_LONG ? argv[0].a_w.w_long : 0);
}

[[maybe_unused]] void* newPlain() {
  return make();
}

void destroy(void* self) {
  auto* x = static_cast<Probe*>(self);
  post("probe: free %s", x->argCount > 0 ? "with args" : "plain");
}

void onArgs(void* self) {
  auto* x = static_cast<Probe*>(self);
  outlet_anything(x->out[0], gensym("args"), x->argCount, x->args);
}
void onNone(void* self) {
  auto* x = static_cast<Probe*>(self);
  sendList(x, 0, "none", {});
}
void onLong(void* self, t_atom_long v) {
  auto* x = static_cast<Probe*>(self);
  sendList(x, 0, "l", {longAtom(v)});
}
void onFloat(void* self, double v) {
  auto* x = static_cast<Probe*>(self);
  sendList(x, 0, "f", {floatAtom(v)});
}
void onDefLong(void* self, t_atom_long v) {
  auto* x = static_cast<Probe*>(self);
  sendList(x, 0, "d", {longAtom(v)});
}
void onMix(void* self, t_atom_long a, double b, t_atom_long c, double d) {
  auto* x = static_cast<Probe*>(self);
  sendList(x, 0, "mix", {longAtom(a), floatAtom(b), longAtom(c), floatAtom(d)});
}
void onFloats(void* self, double a, double b, double c, double d) {
  auto* x = static_cast<Probe*>(self);
  sendList(x, 0, "floats", {floatAtom(a), floatAtom(b), floatAtom(c), floatAtom(d)});
}
void onInt(void* self, t_atom_long v) {
  auto* x = static_cast<Probe*>(self);
  sendList(x, 0, "int", {longAtom(v)});
}
[[maybe_unused]] void onFloatIn(void* self, double v) {
  auto* x = static_cast<Probe*>(self);
  sendList(x, 0, "float", {floatAtom(v)});
}
void onBang(void* self) {
  auto* x = static_cast<Probe*>(self);
  outlet_bang(x->out[0]);
}

// Echoes the selector and the atoms, then spoils the atoms it was given.
void onGimme(void* self, t_symbol* s, long argc, t_atom* argv) {
  auto* x = static_cast<Probe*>(self);
  outlet_anything(x->out[0], s, static_cast<short>(argc), argv);
  for (long i = 0; i < argc; ++i) argv[i] = symAtom("spoiled");
}

// Right to left, so each outlet shows its own index, then a list from the left one.
void onOutlets(void* self) {
  auto* x = static_cast<Probe*>(self);
  sendList(x, 2, "right", {});
  sendList(x, 1, "middle", {});
  sendList(x, 0, "left", {});
  t_atom list[3] = {longAtom(1), floatAtom(2.5), symAtom("three")};
  outlet_list(x->out[0], nullptr, 3, list);
}

void deferred(void* self, t_symbol* s, short argc, t_atom* argv) {
  auto* x = static_cast<Probe*>(self);
  t_atom atoms[9];
  atoms[0] = longAtom(systhread_ismainthread());
  short n = 1;
  for (short i = 0; i < argc && n < 9; ++i) atoms[n++] = argv[i];
  outlet_anything(x->out[1], s, n, atoms);
}

// Defers an echo of the atoms from a local array, which is spoiled before the handler ends:
// the deferred call shows whether the host kept its own copy.
void onDefer(void* self, t_symbol*, long argc, t_atom* argv) {
  auto* x = static_cast<Probe*>(self);
  t_atom local[8];
  const short n = static_cast<short>(argc < 8 ? argc : 8);
  std::memcpy(local, argv, sizeof(t_atom) * static_cast<size_t>(n));
  defer(x, max_method<&deferred>(), gensym("later"), n, local);
  for (short i = 0; i < n; ++i) local[i] = symAtom("spoiled");
  sendList(x, 0, "deferred", {});
}

void onThread(void* self) {
  auto* x = static_cast<Probe*>(self);
  sendList(x, 0, "thread", {symAtom(systhread_ismainthread() ? "main" : "scheduler")});
}

// Equal texts give one symbol, and the Jitter symbols are gensym's.
void onSym(void* self, t_symbol*, long argc, t_atom* argv) {
  auto* x = static_cast<Probe*>(self);
  bool same = true;
  for (long i = 0; i < argc; ++i) {
    if (argv[i].a_type == A_SYM) {
      const std::string text = argv[i].a_w.w_sym->s_name;
      same = same && gensym(text.c_str()) == argv[i].a_w.w_sym;
    }
  }
  sendList(x, 0, "sym", {longAtom(same), longAtom(gensym("") == gensym(""))});
}

void onConsole(void*, t_symbol*, long argc, t_atom* argv) {
  const char* word = argc > 0 && argv[0].a_type == A_SYM ? argv[0].a_w.w_sym->s_name : "?";
  object_error(nullptr, "probe: %s went wrong", word);
  post("probe: %ld atoms", argc);
}

// Host memory keeps its contents through a resize.
void onMem(void* self, t_atom_long n) {
  auto* x = static_cast<Probe*>(self);
  const size_t size = n > 0 ? static_cast<size_t>(n) : 0;
  char* p = sysmem_newptr(size);
  for (size_t i = 0; p && i < size; ++i) p[i] = static_cast<char>(i % 251);
  char* q = p ? sysmem_resizeptr(p, 2 * size) : nullptr;
  bool kept = q != nullptr;
  for (size_t i = 0; q && i < size; ++i) kept = kept && q[i] == static_cast<char>(i % 251);
  sysmem_freeptr(q ? q : p);
  sendList(x, 0, "mem", {longAtom(kept)});
}

void onAssist(void*, void*, long kind, long index, char* text) {
  static const char* const outlets[] = {"left", "middle", "right"};
  if (kind == 1 && index == 0) std::strcpy(text, "messages");
  if (kind == 2 && index >= 0 && index < 3) std::strcpy(text, outlets[index]);
}

}  // namespace

extern "C" PLUGIN_EXPORT int main() {
#if PROBE_CTOR == 1
  setup(&gClass, max_constructor<&newTyped>(), max_method<&destroy>(), sizeof(Probe), nullptr,
        A_LONG, A_FLOAT, A_DEFLONG, 0);
#elif PROBE_CTOR == 2
  setup(&gClass, max_constructor<&newGimme>(), max_method<&destroy>(), sizeof(Probe), nullptr,
        A_GIMME, 0);
#else
  setup(&gClass, max_constructor<&newPlain>(), max_method<&destroy>(), sizeof(Probe), nullptr,
        A_NOTHING);
#endif
  addmess(max_method<&onAssist>(), "assist", A_CANT, 0);
  addint(max_method<&onInt>());
  addbang(max_method<&onBang>());
#if PROBE_CTOR == 1
  addmess(max_method<&onFloatIn>(), "float", A_FLOAT, 0);
#endif
#if PROBE_CTOR == 0
  addmess(max_method<&onGimme>(), "anything", A_GIMME, 0);
#endif
  addmess(max_method<&onArgs>(), "args", A_NOTHING);
  addmess(max_method<&onNone>(), "none", A_NOTHING);
  addmess(max_method<&onLong>(), "l", A_LONG, 0);
  addmess(max_method<&onFloat>(), "f", A_FLOAT, 0);
  addmess(max_method<&onDefLong>(), "d", A_DEFLONG, 0);
  addmess(max_method<&onMix>(), "mix", A_LONG, A_FLOAT, A_DEFLONG, A_FLOAT, 0);
  addmess(max_method<&onFloats>(), "floats", A_FLOAT, A_FLOAT, A_FLOAT, A_FLOAT, 0);
  addmess(max_method<&onGimme>(), "g", A_GIMME, 0);
  addmess(max_method<&onOutlets>(), "outlets", A_NOTHING);
  addmess(max_method<&onDefer>(), "defer", A_GIMME, 0);
  addmess(max_method<&onThread>(), "thread", A_NOTHING);
  addmess(max_method<&onSym>(), "sym", A_GIMME, 0);
  addmess(max_method<&onConsole>(), "console", A_GIMME, 0);
  addmess(max_method<&onMem>(), "mem", A_LONG, 0);
  return 0;
}
