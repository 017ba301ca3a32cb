// Jitter classes and objects: registration, construction, methods and attributes.
#include "jitclass.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "atoms.hpp"
#include "backend.hpp"
#include "console.hpp"
#include "matrix.hpp"
#include "memory.hpp"
#include "mop.hpp"
#include "support.hpp"

namespace flockhost::host {

// Registers Jitter classes and runs their objects, methods and attributes from one process-wide
// registry. A class is made by jit_class_new, filled by the jit_class_add entries and findable by
// name once jit_class_register accepts it; jit_object_new_imp then runs its constructor, which can
// get a record from jit_object_alloc. Object pointers are looked up through jitClassOf before they
// are used, and the class kind decides between the built-in code and the class's own tables.
// Attribute descriptors and adornments start as free-standing objects and belong to a class once
// their o_host is set. The registry's mutex guards its containers, not the contents of a class.
struct Attribute {
  t_jit_object header{};  // o_host: the owning class once added
  t_symbol* name = nullptr;
  t_symbol* type = nullptr;
  long flags = 0;
  method getter = nullptr;
  method setter = nullptr;
  long offset = 0;
  bool array = false;
  long maxcount = 1;
  long countOffset = 0;
};

namespace {

// The classes are held by unique_ptr so that the raw pointers handed out as class handles stay
// valid when the vector grows.
struct JitRegistry {
  std::mutex mutex;
  std::unordered_map<const void*, JitClass*> live;  // every live Jitter object
  std::unordered_map<t_symbol*, JitClass*> byName;  // registered user classes
  std::vector<std::unique_ptr<JitClass>> classes;   // permanent
};

// Made on first use and not deleted, so it can still be used while static objects are destroyed at
// process exit.
JitRegistry& jitRegistry() {
  static auto* r = new JitRegistry;
  return *r;
}

// The values a plain read or write touches: the bound field and, for arrays, its count.
size_t attrFieldBytes(const Attribute& a) {
  // A float32 array with a maximum count of 4 gives 16. The count field lies elsewhere in the
  // record and is not part of this size; jit_class_addattr checks it on its own.
  return elementSize(a.type) * static_cast<size_t>(a.array ? a.maxcount : 1);
}

// Stores one atom in the attribute's C type, by memcpy since the field is known only by its byte
// offset. The last branch is float64: newAttr has already refused a type whose size is unknown.
// For char, 300 is stored as 44 and -1 as 255.
void writeElement(char* field, t_symbol* type, const t_atom& atom) {
  if (type == _jit_sym_char) {
    // Jitter's char is unsigned 8-bit; a value outside wraps as a C conversion does.
    const auto v = static_cast<uint8_t>(static_cast<uint64_t>(jit_atom_getlong(&atom)));
    std::memcpy(field, &v, sizeof v);
  } else if (type == _jit_sym_long) {
    // Unlike char, a long saturates at the 32-bit limits: 3000000000 is stored as 2147483647.
    const auto v = static_cast<int32_t>(
        std::clamp<t_atom_long>(jit_atom_getlong(&atom), std::numeric_limits<int32_t>::min(),
                                std::numeric_limits<int32_t>::max()));
    std::memcpy(field, &v, sizeof v);
  } else if (type == _jit_sym_float32) {
    const auto v = static_cast<float>(jit_atom_getfloat(&atom));
    std::memcpy(field, &v, sizeof v);
  } else {
    const double v = jit_atom_getfloat(&atom);
    std::memcpy(field, &v, sizeof v);
  }
}

// The lambda receives the value in its C type, so char and long become integer atoms while float32
// and float64 become float atoms.
t_atom readAtom(const char* field, t_symbol* type) {
  return readElement(type, field, [](auto v) {
    if constexpr (std::is_integral_v<decltype(v)>) {
      return atomLong(v);
    } else {
      return atomFloat(static_cast<double>(v));
    }
  });
}

// The count lives in the object's own record, where the object's code can write it too, so it is
// clamped before attrGet uses it as a loop bound. With a maximum of 4, a stored 9 reads as 4 and a
// stored -1 as 0.
int32_t readCount(const void* x, const Attribute& a) {
  int32_t n;
  std::memcpy(&n, static_cast<const char*>(x) + a.countOffset, sizeof n);
  return std::clamp<int32_t>(n, 0, static_cast<int32_t>(a.maxcount));
}

// Plain write: a scalar takes the first value; an array takes up to its maximum count and
// its count field becomes the number taken. No values leave the attribute as it was.
void plainWrite(void* x, const Attribute& a, long argc, const t_atom* argv) {
  // Six values for an array of at most 4 write 4 elements and a count of 4. One value writes the
  // first element and a count of 1, and the other elements keep their old bytes.
  const long n = std::min(argc, a.array ? a.maxcount : 1L);
  if (n <= 0) return;
  char* field = static_cast<char*>(x) + a.offset;
  const size_t step = elementSize(a.type);
  for (long i = 0; i < n; ++i) writeElement(field + static_cast<size_t>(i) * step, a.type, argv[i]);
  if (a.array) {
    const auto count = static_cast<int32_t>(n);
    std::memcpy(static_cast<char*>(x) + a.countOffset, &count, sizeof count);
  }
}

// Makes a descriptor that no class owns yet. It is tracked as a live object, so jit_object_free
// can take it back until jit_class_addattr gives it an owner. A null or unknown type has element
// size 0 and is refused here, so later code can rely on a known size.
Attribute* newAttr(t_symbol* name, t_symbol* type, long flags, method getter, method setter,
                   long offset, bool array, long maxcount, long countOffset) {
  if (!name || elementSize(type) == 0 || offset < 0 || maxcount < 1 || countOffset < 0) {
    printError(std::string("jit_attr_offset: bad attribute \"") + (name ? name->s_name : "") +
               "\"");
    return nullptr;
  }
  auto* a = new Attribute;
  a->header.o_class = builtinClass(JitKind::attr);
  a->name = name;
  a->type = type;
  a->flags = flags;
  a->getter = getter;
  a->setter = setter;
  a->offset = offset;
  a->array = array;
  a->maxcount = array ? maxcount : 1;
  a->countOffset = countOffset;
  trackJitObject(a);
  return a;
}

// Untracks before deleting, so that a lookup cannot find the address once the memory is gone.
// Taking the pointer out of a class's attrs is the caller's task.
void freeAttr(void* attr) {
  untrackJitObject(attr);
  delete static_cast<Attribute*>(attr);
}

// A method of a built-in object, by its class's kind.
void* builtinMethod(void* x, const JitClass* cls, t_symbol* name, void* const* p) {
  switch (cls->kind) {
    case JitKind::matrix:
      return matrixMethod(static_cast<Matrix*>(x), name, p);
    case JitKind::list:
      return listMethod(x, name, p);
    case JitKind::mop:
      return mopMethod(static_cast<Mop*>(x), name, p);
    case JitKind::io:
      return ioMethod(static_cast<Io*>(x), name, p);
    // An attribute descriptor answers no methods, and a user object does not get here because
    // jit_object_method_imp handles it first.
    default:
      return nullptr;
  }
}

// Frees a built-in object that nothing owns; false when it is owned or cannot be freed.
bool builtinFree(void* x, const JitClass* cls) {
  // Reading the owner through t_jit_object relies on the header being the first member of each
  // built-in record.
  const void* owner = static_cast<t_jit_object*>(x)->o_host;
  if (owner) return false;  // belongs to a class, an adornment or a wrapper
  switch (cls->kind) {
    case JitKind::matrix:
      freeMatrixObject(static_cast<Matrix*>(x));
      break;
    case JitKind::list:
      freeList(x);
      break;
    case JitKind::mop:
      freeMop(static_cast<Mop*>(x));
      break;
    case JitKind::attr:
      freeAttr(x);
      break;
    // An io cannot be freed by itself, so it is refused here even when it has no owner.
    default:
      return false;
  }
  return true;
}

}  // namespace

// The kind is used as an index, so the order of names and the array size must follow JitKind: a
// new kind needs a new entry in both. The addresses matter too, since callers test an object's
// kind by comparing its class pointer with this one.
JitClass* builtinClass(JitKind kind) {
  static JitClass* const classes = [] {
    static JitClass c[6];
    const char* const names[] = {"",           "jit_matrix", "jit_mop",
                                 "jit_mop_io", "jit_list",   "jit_attr_offset"};
    for (int i = 0; i < 6; ++i) {
      c[i].kind = static_cast<JitKind>(i);
      c[i].name = gensym(names[i]);
    }
    return c;
  }();
  return &classes[static_cast<int>(kind)];
}

// Compares addresses without reading through c, so an arbitrary pointer can be tested. It takes
// the registry mutex, which is not recursive, so it must not be called with that lock held.
bool isJitUserClass(const void* c) {
  JitRegistry& r = jitRegistry();
  std::lock_guard lock(r.mutex);
  return std::any_of(r.classes.begin(), r.classes.end(),
                     [c](const auto& owned) { return owned.get() == c; });
}

// Finds the object by its address and does not read its memory, so a pointer that was freed or
// never tracked gives null instead of a read of a stale header.
JitClass* jitClassOf(const void* x) {
  if (!x) return nullptr;
  JitRegistry& r = jitRegistry();
  return lockedFind(r.mutex, r.live, x);
}

// The header's o_class must be set before this call: the map stores the class pointer as it is
// now, and lookups use that stored value.
void trackJitObject(void* x) {
  JitRegistry& r = jitRegistry();
  std::lock_guard lock(r.mutex);
  r.live[x] = static_cast<JitClass*>(static_cast<t_jit_object*>(x)->o_class);
}

void untrackJitObject(void* x) {
  JitRegistry& r = jitRegistry();
  std::lock_guard lock(r.mutex);
  r.live.erase(x);
}

// Names compare by pointer, which works because gensym gives one symbol per spelling. A null class
// gives null, so a result of jitClassOf can be passed straight in.
Attribute* findAttr(const JitClass* cls, t_symbol* name) {
  if (!cls) return nullptr;
  for (Attribute* a : cls->attrs) {
    if (a->name == name) return a;
  }
  return nullptr;
}

t_symbol* attrName(const Attribute* attr) {
  return attr->name;
}

// A setter is called even with no values and its error is returned. It gets a copy of the atoms,
// so it can change them without touching the caller's. The plain write ignores an empty list, and
// that still counts as success.
t_jit_err attrSet(void* x, Attribute* attr, long argc, const t_atom* argv) {
  if (!x || !attr) return kJitErrInvalidPtr;
  if (argc < 0 || !argv) argc = 0;
  if (attr->setter) {
    AtomCopy copy(argc, argv);
    return asFunction<t_jit_err (*)(void*, void*, long, t_atom*)>(attr->setter)(
        x, attr, copy.count(), copy.data());
  }
  plainWrite(x, *attr, argc, argv);
  return kJitErrNone;
}

std::vector<t_atom> attrGet(void* x, Attribute* attr) {
  if (!x || !attr) return {};
  if (attr->getter) {
    // Room for more than the attribute's own count: a getter may report extra values.
    constexpr long kMinCapacity = 32;
    // The getter is told this capacity in n and gives back its count there: a maximum count of 4
    // gets 32 slots, one of 100 gets 100.
    const long capacity = std::max(attr->maxcount, kMinCapacity);
    std::vector<t_atom> buf(static_cast<size_t>(capacity));
    long n = capacity;
    t_atom* p = buf.data();
    const t_jit_err err =
        asFunction<t_jit_err (*)(void*, void*, long*, t_atom**)>(attr->getter)(x, attr, &n, &p);
    // A getter that fails reads as an attribute without values, whatever it wrote into the buffer.
    if (err != kJitErrNone) return {};
    if (p != buf.data()) {
      // The getter gave its own array: trust its count, but take nothing from a null array.
      return p && n > 0 ? std::vector<t_atom>(p, p + n) : std::vector<t_atom>{};
    }
    // In the caller's buffer the reported count cannot exceed the room that was given: 40 reported
    // for 32 slots is cut to 32, and a negative count gives none.
    buf.resize(static_cast<size_t>(std::clamp(n, 0L, capacity)));
    return buf;
  }
  const long n = attr->array ? readCount(x, *attr) : 1;
  std::vector<t_atom> out;
  const char* field = static_cast<const char*>(x) + attr->offset;
  for (long i = 0; i < n; ++i) {
    out.push_back(readAtom(field + static_cast<size_t>(i) * elementSize(attr->type), attr->type));
  }
  return out;
}

// The type comes back with the function because it tells the caller which signature to call it
// with.
std::pair<method, long> findMethod(const JitClass* cls, t_symbol* name) {
  if (!cls) return {nullptr, 0};
  for (const auto& [sym, m] : cls->methods) {
    if (sym == name) return m;
  }
  return {nullptr, 0};
}

// The cast fixes the signature as (object, name, count, atoms), so m must be a method added with
// type A_USURP_LOW.
t_jit_err callMethod68(method m, void* x, t_symbol* name, long argc, const t_atom* argv) {
  AtomCopy copy(argc, argv);
  return asFunction<t_jit_err (*)(void*, t_symbol*, long, t_atom*)>(m)(x, name, copy.count(),
                                                                       copy.data());
}

}  // namespace flockhost::host

using namespace flockhost::host;

extern "C" {

void* jit_class_new(const char* name, method constructor, method destructor, int32_t size,
                    long /*zero*/) {
  auto cls = std::make_unique<JitClass>();
  cls->name = gensym(name);
  cls->ctor = constructor;
  cls->dtor = destructor;
  // A record is at least as large as its header, since jit_object_alloc writes o_class there. A
  // negative size counts as 0 and so gets the header alone.
  cls->size = std::max(static_cast<size_t>(size > 0 ? size : 0), sizeof(t_jit_object));
  JitRegistry& r = jitRegistry();
  std::lock_guard lock(r.mutex);
  r.classes.push_back(std::move(cls));
  return r.classes.back().get();
}

t_jit_err jit_class_register(void* c) {
  if (!isJitUserClass(c)) return kJitErrInvalidPtr;
  auto* cls = static_cast<JitClass*>(c);
  {
    JitRegistry& r = jitRegistry();
    // isJitUserClass has released the mutex by now, so it can be taken again. The enclosing block
    // ends the lock before the error is printed.
    std::lock_guard lock(r.mutex);
    // emplace leaves an existing entry alone, so the first class registered under a name keeps it.
    // Registering the same class again succeeds; a different class with that name is refused.
    auto [it, added] = r.byName.emplace(cls->name, cls);
    if (added || it->second == cls) {
      cls->registered = true;
      return kJitErrNone;
    }
  }
  printError(std::string("jit_class_register: class \"") + cls->name->s_name +
             "\" is already registered");
  return kJitErrInvalidInput;
}

void* jit_class_findbyname(t_symbol* name) {
  JitRegistry& r = jitRegistry();
  return lockedFind(r.mutex, r.byName, name);
}

// On success the class takes ownership of the adornment; after an error it still belongs to the
// caller.
t_jit_err jit_class_addadornment(void* c, void* adornment) {
  if (!isJitUserClass(c) || jitClassOf(adornment) != builtinClass(JitKind::mop)) {
    return kJitErrInvalidPtr;
  }
  auto* mop = static_cast<Mop*>(adornment);
  if (mop->header.o_host) return kJitErrInvalidPtr;  // already someone's
  auto* cls = static_cast<JitClass*>(c);
  // The adornment being added cannot be the one freed here: that one has its o_host set and was
  // turned away by the check above.
  if (cls->mop) freeMop(cls->mop);
  mop->header.o_host = cls;
  cls->mop = mop;
  return kJitErrNone;
}

// On success the class owns the descriptor. After an error the caller still does.
t_jit_err jit_class_addattr(void* c, void* attr) {
  if (!isJitUserClass(c) || jitClassOf(attr) != builtinClass(JitKind::attr)) {
    return kJitErrInvalidPtr;
  }
  auto* cls = static_cast<JitClass*>(c);
  auto* a = static_cast<Attribute*>(attr);
  if (a->header.o_host) return kJitErrInvalidPtr;
  // Plain access must stay inside the record, and a plain write must not touch its header.
  const size_t end = static_cast<size_t>(a->offset) + attrFieldBytes(*a);
  // The widening to size_t cannot turn a negative offset into a huge one, because newAttr refuses
  // negative offsets.
  const size_t countEnd = static_cast<size_t>(a->countOffset) + sizeof(int32_t);
  const bool plainRead = !a->getter, plainWrite = !a->setter;
  // An attribute with both a getter and a setter is exempt, as its offsets are not used by this
  // code. In a record of 64 bytes, a float32 array of 4 at offset 48 ends at 64 and fits; at 52 it
  // would end at 68 and is refused.
  const bool fits =
      (!plainRead && !plainWrite) || (end <= cls->size && (!a->array || countEnd <= cls->size));
  // Only plain writes are held to this. One that reached the header could replace o_class or
  // o_host, on which ownership depends.
  const bool headerSafe =
      !plainWrite || (static_cast<size_t>(a->offset) >= sizeof(t_jit_object) &&
                      (!a->array || a->countOffset >= static_cast<long>(sizeof(t_jit_object))));
  if (!fits || !headerSafe) {
    printError(std::string("jit_class_addattr: attribute \"") + a->name->s_name +
               "\" lies outside the fields of " + cls->name->s_name);
    return kJitErrInvalidInput;
  }
  a->header.o_host = cls;
  // A second attribute of the same name takes the place of the first, keeping its position in the
  // order. The old descriptor is freed, so pointers to it become invalid.
  for (Attribute*& existing : cls->attrs) {
    if (existing->name == a->name) {
      freeAttr(existing);
      existing = a;
      return kJitErrNone;
    }
  }
  cls->attrs.push_back(a);
  return kJitErrNone;
}

// The type is more than a label: jit_object_method_imp picks the call signature by it, which is
// why other types are refused at registration.
t_jit_err jit_class_addmethod(void* c, method m, const char* name, long type, long /*zero*/) {
  if (!isJitUserClass(c) || !m || !name) return kJitErrInvalidPtr;
  auto* cls = static_cast<JitClass*>(c);
  if (type != A_CANT && type != A_USURP_LOW) {
    printError(std::string("jit_class_addmethod: method \"") + name + "\" of " + cls->name->s_name +
               " has unsupported type " + std::to_string(type));
    return kJitErrInvalidInput;
  }
  replaceByName(cls->methods, gensym(name), std::pair<method, long>{m, type});
  return kJitErrNone;
}

void* jit_object_alloc(void* c) {
  if (!isJitUserClass(c)) return nullptr;
  auto* cls = static_cast<JitClass*>(c);
  auto* x = static_cast<t_jit_object*>(allocBytes(cls->size, true));
  if (!x) return nullptr;
  // The class goes into the header first because trackJitObject reads it from there.
  x->o_class = cls;
  trackJitObject(x);
  return x;
}

t_jit_err jit_object_free(void* x) {
  JitClass* cls = jitClassOf(x);
  if (!cls) return kJitErrInvalidPtr;
  if (cls->kind != JitKind::user) return builtinFree(x, cls) ? kJitErrNone : kJitErrInvalidPtr;
  // The destructor runs while the object is still tracked, so it can still use the attribute and
  // method entries on itself. Queued calls are dropped after it, which also covers those it
  // queued, and untracking precedes the release so that no lookup finds freed memory.
  if (cls->dtor) asFunction<void (*)(void*)>(cls->dtor)(x);
  flockhost::backend::dropQueued(x);  // what it deferred must not run on its freed memory
  untrackJitObject(x);
  releaseBytes(x);
  return kJitErrNone;
}

void* jit_object_new_imp(t_symbol* classname, void* p1, void* p2, void* p3, void* p4, void* p5,
                         void* p6, void* p7, void* p8) {
  if (!classname) return nullptr;
  // The built-in names are tested before the registry, so a user class registered under one of
  // them is not reached from here.
  if (classname == _jit_sym_jit_mop) return newMop(asLong(p1), asLong(p2));
  if (classname == _jit_sym_jit_matrix) return newMatrixObject(static_cast<MatrixInfo*>(p1));
  if (classname == _jit_sym_jit_attr_offset) {
    // A scalar has no count field, hence the fixed maximum of 1 and count offset of 0.
    return newAttr(gensym(static_cast<const char*>(p1)), static_cast<t_symbol*>(p2), asLong(p3),
                   reinterpret_cast<method>(p4), reinterpret_cast<method>(p5), asLong(p6), false, 1,
                   0);
  }
  if (classname == _jit_sym_jit_attr_offset_array) {
    // The array form passes its maximum count ahead of the flags and the count offset ahead of the
    // field offset, so the arguments are reordered here for newAttr.
    return newAttr(gensym(static_cast<const char*>(p1)), static_cast<t_symbol*>(p2), asLong(p4),
                   reinterpret_cast<method>(p5), reinterpret_cast<method>(p6), asLong(p8), true,
                   asLong(p3), asLong(p7));
  }
  auto* cls = static_cast<JitClass*>(jit_class_findbyname(classname));
  if (!cls || !cls->ctor) return nullptr;
  // A user constructor is called without arguments; p1 to p8 serve the built-in classes only.
  return asFunction<void* (*)()>(cls->ctor)();
}

// Built-in objects see the eight pointers, while a user method gets at most p1 and p2: passed on
// as they are for A_CANT, or read as the atom count and the atom array for A_USURP_LOW. A user
// method's error code comes back packed into the pointer.
void* jit_object_method_imp(void* x, t_symbol* name, void* p1, void* p2, void* p3, void* p4,
                            void* p5, void* p6, void* p7, void* p8) {
  JitClass* cls = jitClassOf(x);
  if (!cls || !name) return nullptr;
  void* const p[8] = {p1, p2, p3, p4, p5, p6, p7, p8};
  if (cls->kind != JitKind::user) return builtinMethod(x, cls, name, p);
  const auto [m, type] = findMethod(cls, name);
  if (!m) return nullptr;
  if (type == A_CANT) {
    return asPointer(asFunction<t_jit_err (*)(void*, void*, void*)>(m)(x, p1, p2));
  }
  return asPointer(callMethod68(m, x, name, asLong(p1), static_cast<t_atom*>(p2)));
}

t_jit_err jit_object_attr_set(void* x, t_symbol* name, long argc, t_atom* argv) {
  JitClass* cls = jitClassOf(x);
  if (!cls) return kJitErrInvalidPtr;
  // An io has plain long fields instead of attribute descriptors, so ioAttr supplies the field's
  // address. Only the first atom counts, and an empty list succeeds without a change.
  if (cls->kind == JitKind::io) {
    long* field = nullptr;
    if (!ioAttr(static_cast<Io*>(x), name, &field)) return kJitErrInvalidInput;
    if (argc > 0 && argv) *field = static_cast<long>(jit_atom_getlong(argv));
    return kJitErrNone;
  }
  Attribute* attr = findAttr(cls, name);
  return attr ? attrSet(x, attr, argc, argv) : kJitErrInvalidInput;
}

// On entry *argc is the room in argv, on return the number of atoms written.
t_jit_err jit_object_attr_get(void* x, t_symbol* name, long* argc, t_atom* argv) {
  if (!argc) return kJitErrInvalidPtr;
  JitClass* cls = jitClassOf(x);
  std::vector<t_atom> values;
  if (cls && cls->kind == JitKind::io) {
    long* field = nullptr;
    if (ioAttr(static_cast<Io*>(x), name, &field)) values.push_back(atomLong(*field));
  } else if (Attribute* attr = findAttr(cls, name)) {
    values = attrGet(x, attr);
  } else {
    *argc = 0;
    return cls ? kJitErrInvalidInput : kJitErrInvalidPtr;
  }
  // Four values with room for 2 write the first 2. A null argv or a negative room writes none and
  // reports 0.
  const long n = argv ? std::min<long>(*argc, static_cast<long>(values.size())) : 0;
  std::copy(values.begin(), values.begin() + std::max(0L, n), argv);
  *argc = std::max(0L, n);
  return kJitErrNone;
}

t_jit_err jit_attr_setlong(void* x, t_symbol* name, t_atom_long value) {
  t_atom a = atomLong(value);
  return jit_object_attr_set(x, name, 1, &a);
}

t_jit_err jit_attr_setfloat(void* x, t_symbol* name, double value) {
  t_atom a = atomFloat(value);
  return jit_object_attr_set(x, name, 1, &a);
}

// Reads the first value of an attribute. n goes in as the room for one atom and comes back as 0
// when the object or the attribute is unknown, so failure reads as 0.
t_atom_long jit_attr_getlong(void* x, t_symbol* name) {
  t_atom a{};
  long n = 1;
  jit_object_attr_get(x, name, &n, &a);
  return n > 0 ? jit_atom_getlong(&a) : 0;
}

double jit_attr_getfloat(void* x, t_symbol* name) {
  t_atom a{};
  long n = 1;
  jit_object_attr_get(x, name, &n, &a);
  return n > 0 ? jit_atom_getfloat(&a) : 0.0;
}

}  // extern "C"
