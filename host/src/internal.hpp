// What the host services' own files share; nothing here crosses the library boundary.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "flockhost/host.hpp"
#include "jitapi.h"
#include "maxapi.h"

namespace flockhost::host {

// A registered handler back as the function type it was defined with (through void(*)(),
// the one pointer type that converts to every other without a warning).
template <class F>
F asFunction(method m) {
  return reinterpret_cast<F>(reinterpret_cast<void (*)()>(m));
}

// The value under KEY in a map guarded by MUTEX, or null.
template <class Map, class Key>
typename Map::mapped_type lockedFind(std::mutex& mutex, const Map& map, const Key& key) {
  std::lock_guard lock(mutex);
  const auto it = map.find(key);
  return it == map.end() ? nullptr : it->second;
}

// ---- Console -----------------------------------------------------------------------------

void setConsoleStream(std::ostream* out);  // null: standard output
std::string vformat(const char* fmt, va_list args);
void printError(std::string_view text);  // "error: TEXT"
bool outletLinesOn();

// ---- Atoms -------------------------------------------------------------------------------

bool isNumber(const t_atom& a);
// A float truncated toward zero into the 64-bit range (NaN gives 0).
t_atom_long truncateToLong(double v);
t_atom atomLong(t_atom_long v);
t_atom atomFloat(double v);
t_atom atomSym(t_symbol* s);

// ---- Memory ------------------------------------------------------------------------------

// Host blocks: null for a request above the host's limit or when memory is short.
void* allocBytes(size_t size, bool zeroed);
void releaseBytes(void* p);
size_t setMaxBlock(size_t bytes);  // 0: the host's own limit; gives the one before

// ---- Threads -----------------------------------------------------------------------------

bool onMainThread();
void makeCallerMainThread();
// Run FN on the main thread: at once when there, otherwise queued for runDeferred. OWNER is
// the record the work belongs to, so that freeing it drops what it still has queued.
void deferCall(const void* owner, std::function<void()> fn);
void dropDeferred(const void* owner);
void resetDeferred();
void stopScheduler();
void seedRandom(uint32_t seed);

// ---- Objects -----------------------------------------------------------------------------

struct Cord {
  Instance* to;
  long inlet;
};

struct Outlet {
  Instance* owner;
  std::vector<Cord> cords;
};

struct Instance {
  ObjectClass* cls = nullptr;
  std::string name;
  t_object* record = nullptr;
  std::vector<std::unique_ptr<Outlet>> outlets;  // index 0 is the leftmost
  long inlets = 1;
  bool named = false;  // in the table of live instances
};

// Send a message out of an outlet: print its line, then deliver it along every cord.
void emit(Outlet* outlet, t_symbol* selector, long argc, const t_atom* argv);
long outletIndex(const Outlet* outlet);

// ---- Max classes and the matrix-object wrapper -------------------------------------------

struct JitClass;
struct Mop;

// What max_jit_classex_setup starts for a Max class.
struct ClassEx {
  long offset = 0;  // of the extension pointer in the wrapper record
  JitClass* jitclass = nullptr;
  long mopFlags = 0;
  bool standard = false;
};

// A message handler of a Max class: how the host calls it.
struct Handler {
  enum class Kind { numeric, gimme, cant, usurp };
  Kind kind = Kind::numeric;
  method fn = nullptr;
  std::vector<short> types;  // the numeric argument types, at most four
};

// Reads a registration type list; false when the host cannot call such a handler.
bool readTypeList(int first, va_list rest, Handler& out);

class MaxClass final : public ObjectClass {
 public:
  using ObjectClass::ObjectClass;
  t_object* construct(long argc, const t_atom* argv) override;
  void destruct(t_object* x) override;
  void receive(t_object* x, long inlet, t_symbol* selector, long argc, const t_atom* argv) override;
  bool assist(t_object* x, long kind, long index, std::string& text) override;

  const Handler* find(t_symbol* selector) const;
  // Calls a handler with the message's atoms under the typed-argument rules.
  void call(const Handler& h, t_object* x, t_symbol* selector, long argc, const t_atom* argv) const;
  void doesNotUnderstand(t_symbol* selector) const;

  method ctor = nullptr;
  method dtor = nullptr;
  Handler ctorArgs;
  bool ctorArgsOk = true;
  std::vector<std::pair<t_symbol*, Handler>> messages;  // in registration order
  std::unique_ptr<ClassEx> ex;                          // the matrix-object wrapper, if any
};

MaxClass* maxClassOf(const t_object* x);  // null unless x is a live record of a Max class
MaxClass* currentClass();                 // the class most recently set up, or null
// Releases a record from newobject without running the destructor.
void discardRecord(t_object* x);

// The loader's frame around a plug-in's main: setup names its class after the patch name.
void beginPluginLoad(const std::string& patchName);
MaxClass* endPluginLoad();  // the class main set up, or null
// Loads the plug-in of that patch name once per process; null with *reason when it cannot.
MaxClass* loadPluginClass(const std::string& dir, std::string_view patchName, std::string* reason);

// The wrapper's part of message handling; false when it does not take the message.
bool wrapperReceive(MaxClass& cls, t_object* x, long inlet, t_symbol* selector, long argc,
                    const t_atom* argv);
// Releases what a destructor left of the wrapper's extension.
void wrapperCleanup(MaxClass& cls, t_object* x);

// ---- Jitter objects ----------------------------------------------------------------------

enum class JitKind { user, matrix, mop, io, list, attr };

struct AttrDesc;

struct JitClass {
  JitKind kind = JitKind::user;
  t_symbol* name = nullptr;
  method ctor = nullptr;
  method dtor = nullptr;
  size_t size = sizeof(t_jit_object);
  std::vector<std::pair<t_symbol*, std::pair<method, long>>> methods;
  std::vector<AttrDesc*> attrs;  // owned, in registration order
  Mop* mop = nullptr;            // the adornment template, owned
  bool registered = false;
};

JitClass* builtinClass(JitKind kind);
bool isJitUserClass(const void* c);  // made by jit_class_new
// The class of a live Jitter object, or null.
JitClass* jitClassOf(const void* x);
void trackJitObject(void* x);
void untrackJitObject(void* x);

AttrDesc* findAttr(const JitClass* cls, t_symbol* name);
t_jit_err attrSet(void* x, AttrDesc* attr, long argc, const t_atom* argv);
// The attribute's values; empty when it has none.
std::vector<t_atom> attrGet(void* x, AttrDesc* attr);
t_symbol* attrName(const AttrDesc* attr);
void freeAttr(void* attr);
// A user object's method of that name and its type, or {null, 0}.
std::pair<method, long> findMethod(const JitClass* cls, t_symbol* name);
t_jit_err callMethod68(method m, void* x, t_symbol* name, long argc, const t_atom* argv);

// ---- Matrices, lists and the matrix adornment ---------------------------------------------

struct Matrix;
struct Io;

size_t elementSize(t_symbol* type);               // 0 for an unknown type
// Null when the info is refused. PADDED: strides of INFO above the packed ones are kept.
Matrix* newMatrixObject(const MatrixInfo* info, bool padded = false);
void freeMatrixObject(Matrix* m);
Matrix* findMatrix(t_symbol* name);  // a live matrix of that name, or null
t_symbol* matrixName(const Matrix* m);
const MatrixInfo& matrixInfoOf(const Matrix* m);
t_jit_err matrixSetInfo(Matrix* m, const MatrixInfo& info);
void* matrixData(const Matrix* m);
t_jit_err copyMatrix(Matrix* to, const Matrix* from);
void setWithoutData(Matrix* m, bool withoutData);
long matrixLock(const Matrix* m);
void appendMatrix(std::string& text, const Matrix* m);  // header, then "\n" and a line a cell

void* newListObject(std::span<void* const> items);

struct Io {
  t_jit_object header{};
  std::vector<t_symbol*> types;  // element types allowed; empty: any
  long dimlink = 1, typelink = 1, planelink = 1;
  Matrix* matrix = nullptr;  // owned (an instance's adornment only)
};

struct Mop {
  t_jit_object header{};
  std::vector<Io*> inputs, outputs;  // owned
  void* inputList = nullptr;         // owned lists of the matrices
  void* outputList = nullptr;
};

Mop* newMop(long inputs, long outputs);
// An instance's adornment: the template's ios with a matrix each.
Mop* instantiateMop(const Mop& templ);
void freeMop(Mop* mop);
void* builtinMethod(void* x, JitClass* cls, t_symbol* name, void* const* p);
void* builtinFree(void* x, JitClass* cls);  // non-null when X was freed
bool ioAttr(Io* io, t_symbol* name, long** field);
// The first allowed type of an io (char when any is).
t_symbol* ioDefaultType(const Io* io);
bool ioAllows(const Io* io, t_symbol* type);

}  // namespace flockhost::host
