// Matrices, lists and the matrix-operator adornment (jit_mop) with its inputs and outputs.
#include "matrix.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <mutex>
#include <string>
#include <unordered_map>

#include "backend.hpp"
#include "jitter.hpp"
#include "memory.hpp"
#include "support.hpp"

namespace flockhost::host {

// Keeps matrices in one allocated block each and builds adornments whose inputs and outputs own
// such matrices. Every change of shape goes through normalize and setInfoUnrestricted, which get
// the new block before they let go of the old one. Matrices can be found by a generated name in a
// table guarded by a mutex. A set o_host marks an object that belongs to another, which
// builtinFree therefore leaves alone. builtinMethod maps message symbols to these functions by the
// kind of the object's class.
struct Matrix {
  t_jit_object header{};  // o_host: the owning io, if any
  MatrixInfo info{};
  char* data = nullptr;
  size_t bytes = 0;
  // A plain value that the lock message swaps; it is no mutex and holds no thread back.
  long lock = 0;
  // Makes matrixData answer null while the block stays allocated and keeps its size.
  bool withoutData = false;
  const Io* typesOf = nullptr;  // an output's io: the element types it allows
  t_symbol* name = nullptr;
};

namespace {

struct List {
  t_jit_object header{};  // o_host: the owning mop, if any
  std::vector<void*> items;
};

constexpr long kMaxPlanes = 32;
constexpr t_jit_err kJitErrOutOfMemory = 0x4F4D454D;  // 'OMEM'

struct MatrixNames {
  std::mutex mutex;
  std::unordered_map<t_symbol*, Matrix*> byName;
  uint64_t counter = 0;
};

// Made on first use and never deleted, so a matrix freed by a static destructor can still reach
// the mutex.
MatrixNames& matrixNames() {
  static auto* n = new MatrixNames;
  return *n;
}

MatrixInfo defaultInfo(t_symbol* type) {
  MatrixInfo info{};
  info.type = type;
  info.dimcount = 2;
  info.dim[0] = info.dim[1] = 1;
  info.planecount = 1;
  return info;
}

// How a reshaped matrix lays out its data: packed, or with the strides the info gives where
// they exceed what packing needs (padded rows, as a real host may make them).
enum class Layout { packed, givenStrides };

// The info as a matrix holds it: counts clamped, byte strides by LAYOUT, unused sizes 1 and
// strides 0. False when the type is unknown or the data would not fit the 32-bit strides.
bool normalize(const MatrixInfo& in, MatrixInfo& out, size_t& bytes, Layout layout) {
  const size_t elem = elementSize(in.type);
  if (elem == 0) return false;
  out = MatrixInfo{};
  out.type = in.type;
  out.dimcount = std::clamp<int32_t>(in.dimcount, 1, JIT_MATRIX_MAX_DIMCOUNT);
  out.planecount = std::clamp<int32_t>(in.planecount, 1, kMaxPlanes);
  // One cell is the first stride. For float32 with 3 planes that is 12 bytes; with sizes 10 by 5
  // the second stride is 120 and the packed total 600.
  uint64_t stride = elem * static_cast<uint64_t>(out.planecount);
  constexpr uint64_t kMaxStride = std::numeric_limits<int32_t>::max();
  for (int i = 0; i < JIT_MATRIX_MAX_DIMCOUNT; ++i) {
    if (i >= out.dimcount) {
      out.dim[i] = 1;
      continue;
    }
    // A negative size counts as 0. Any size of 0 makes the total 0, which is accepted and gives a
    // matrix without a block.
    out.dim[i] = std::max<int32_t>(in.dim[i], 0);
    // A given stride can widen a step but never narrow it. Rows of 10 one-plane chars with a
    // second stride of 16 take 16 bytes each, so 5 rows need 80 bytes instead of 50.
    if (layout == Layout::givenStrides && in.dimstride[i] > 0) {
      stride = std::max<uint64_t>(stride, static_cast<uint64_t>(in.dimstride[i]));
    }
    if (stride > kMaxStride) return false;
    out.dimstride[i] = static_cast<int32_t>(stride);
    stride *= static_cast<uint64_t>(out.dim[i]);  // below 2^31 * 2^31: no wrap
  }
  // The total after the last dimension may exceed the 32-bit limit on strides; it only has to fit
  // size_t.
  if (stride > std::numeric_limits<size_t>::max()) return false;
  bytes = static_cast<size_t>(stride);
  return true;
}

// Strides are left out, so a padded matrix and a packed one of the same sizes count as the same
// shape. Dimensions past dimcount are not compared.
bool sameShape(const MatrixInfo& a, const MatrixInfo& b) {
  return a.type == b.type && a.planecount == b.planecount && a.dimcount == b.dimcount &&
         std::equal(a.dim, a.dim + a.dimcount, b.dim);
}

// The shape the matrix has keeps its data and its layout; a copy also needs the same strides.
t_jit_err setInfoUnrestricted(Matrix* m, const MatrixInfo& given, Layout layout = Layout::packed) {
  MatrixInfo info;
  size_t bytes = 0;
  if (!normalize(given, info, bytes, layout)) return kJitErrInvalidInput;
  // A matrix with no block, because it is new or has a size of 0, does not stop here and takes the
  // new info below.
  if (m->data && sameShape(info, m->info) &&
      (layout == Layout::packed ||
       std::equal(info.dimstride, info.dimstride + info.dimcount, m->info.dimstride))) {
    return kJitErrNone;
  }
  char* data = nullptr;
  if (bytes > 0) {
    // Asked for zeroed, since the old cells are not carried over into the new shape.
    data = static_cast<char*>(allocBytes(bytes, true));
    if (!data) return kJitErrOutOfMemory;  // the matrix stays as it was
  }
  releaseBytes(m->data);
  // With 0 bytes this stores null, and the info is still taken over.
  m->data = data;
  m->bytes = bytes;
  m->info = info;
  return kJitErrNone;
}

// The counter moves under the lock, so no two matrices share a name: the first is matrix_1, the
// next matrix_2. gensym takes its own mutex inside this one and never calls back here, so the two
// are locked in one order.
void trackName(Matrix* m) {
  MatrixNames& n = matrixNames();
  std::lock_guard lock(n.mutex);
  m->name = gensym(("matrix_" + std::to_string(++n.counter)).c_str());
  n.byName[m->name] = m;
}

void untrackName(Matrix* m) {
  MatrixNames& n = matrixNames();
  std::lock_guard lock(n.mutex);
  n.byName.erase(m->name);
}

// Copies the pointers only; the list does not own what they point to. With an OWNER, builtinFree
// will refuse the list.
List* newList(std::span<void* const> items, void* owner) {
  auto* l = new List;
  l->header.o_class = builtinClass(JitKind::list);
  l->header.o_host = owner;
  l->items.assign(items.begin(), items.end());
  trackJitObject(l);
  return l;
}

void freeList(void* list) {
  if (!list) return;
  untrackJitObject(list);
  delete static_cast<List*>(list);
}

Io* newIo(Mop* owner) {
  auto* io = new Io;
  io->header.o_class = builtinClass(JitKind::io);
  io->header.o_host = owner;
  trackJitObject(io);
  return io;
}

void freeIo(Io* io) {
  // The matrix goes before the io, because its o_host and typesOf may point to that io.
  if (io->matrix) freeMatrixObject(io->matrix);
  untrackJitObject(io);
  delete io;
}

// The list of an adornment's matrices, brought up to date.
void* matrixList(Mop* mop, std::vector<Io*>& ios, void*& list) {
  if (!list) list = newList({}, mop);
  auto& items = static_cast<List*>(list)->items;
  // Refilled on each call while the list object stays the same, so a caller holding the list sees
  // its contents change here. Ios of a template have no matrix and give null items.
  items.clear();
  for (Io* io : ios) items.push_back(io->matrix);
  return list;
}

}  // namespace

// Types compare by pointer, which works because gensym gives one symbol per text.
size_t elementSize(t_symbol* type) {
  if (!type) return 0;
  if (type == _jit_sym_char) return 1;
  if (type == _jit_sym_long || type == _jit_sym_float32) return 4;
  if (type == _jit_sym_float64) return 8;
  return 0;
}

Matrix* newMatrixObject(const MatrixInfo* info, bool padded) {
  auto* m = new Matrix;
  m->header.o_class = builtinClass(JitKind::matrix);
  if (setInfoUnrestricted(m, info ? *info : defaultInfo(_jit_sym_char),
                          padded ? Layout::givenStrides : Layout::packed) != kJitErrNone) {
    // No block, name or tracking exists yet at this point, so deleting the record is enough.
    delete m;
    return nullptr;
  }
  trackName(m);
  trackJitObject(m);
  return m;
}

// The name leaves the table before the memory goes, so findMatrix cannot return a matrix already
// deleted.
void freeMatrixObject(Matrix* m) {
  if (!m) return;
  untrackJitObject(m);
  untrackName(m);
  releaseBytes(m->data);
  delete m;
}

// The lock covers the lookup only; it does not keep the matrix alive for the caller afterwards.
Matrix* findMatrix(t_symbol* name) {
  MatrixNames& n = matrixNames();
  return lockedFind(n.mutex, n.byName, name);
}

t_symbol* matrixName(const Matrix* m) {
  return m->name;
}
// The reference shows later reshapes too; copy the info before editing it or comparing it over
// time.
const MatrixInfo& matrixInfoOf(const Matrix* m) {
  return m->info;
}
long matrixLock(const Matrix* m) {
  return m->lock;
}
void setWithoutData(Matrix* m, bool withoutData) {
  m->withoutData = withoutData;
}
void* matrixData(const Matrix* m) {
  return m->withoutData ? nullptr : m->data;
}
size_t matrixBytes(const Matrix* m) {
  return m->bytes;
}

// An output keeps its element type when asked for one its io does not allow.
t_jit_err matrixSetInfo(Matrix* m, const MatrixInfo& given) {
  MatrixInfo info = given;
  // An unknown type is passed on so that normalize refuses it. An output that allows only float32
  // and is asked for char at 20 by 20 keeps float32 but takes the new sizes.
  if (m->typesOf && elementSize(info.type) != 0 && !ioAllows(m->typesOf, info.type)) {
    info.type = m->info.type;
  }
  return setInfoUnrestricted(m, info);
}

// The copy takes the source's layout, padding included, so that its bytes copy as they are.
t_jit_err copyMatrix(Matrix* to, const Matrix* from) {
  // Goes past the type limits of matrixSetInfo: the copy must have the source's element type for
  // the bytes to mean the same.
  if (const t_jit_err e = setInfoUnrestricted(to, from->info, Layout::givenStrides);
      e != kJitErrNone) {
    return e;
  }
  const void* src = matrixData(from);
  // Equal shape and strides mean equal byte counts, so to->bytes is the source's size too. The two
  // must be different matrices, as memcpy allows no overlap. A source set without data passes on
  // its shape only.
  if (src && to->data) std::memcpy(to->data, src, to->bytes);
  return kJitErrNone;
}

// Has no owner, so builtinFree will free it on request.
void* newListObject(std::span<void* const> items) {
  return newList(items, nullptr);
}

bool ioAllows(const Io* io, t_symbol* type) {
  return io->types.empty() ||
         std::find(io->types.begin(), io->types.end(), type) != io->types.end();
}

t_symbol* ioDefaultType(const Io* io) {
  return io->types.empty() ? _jit_sym_char : io->types.front();
}

// FIELD is written only when the result is true, and then points into the io itself, so it is good
// only as long as the io lives.
bool ioAttr(Io* io, t_symbol* name, long** field) {
  static t_symbol* const sTypelink = gensym("typelink");
  static t_symbol* const sPlanelink = gensym("planelink");
  if (name == _jit_sym_dimlink) {
    *field = &io->dimlink;
  } else if (name == sTypelink) {
    *field = &io->typelink;
  } else if (name == sPlanelink) {
    *field = &io->planelink;
  } else {
    return false;
  }
  return true;
}

// Counts are held to 0 through 32: -1 makes no ios and 40 makes 32. The ios get no matrix here;
// instantiateMop adds them.
Mop* newMop(long inputs, long outputs) {
  auto* mop = new Mop;
  mop->header.o_class = builtinClass(JitKind::mop);
  for (long i = 0; i < std::clamp(inputs, 0L, 32L); ++i) mop->inputs.push_back(newIo(mop));
  for (long i = 0; i < std::clamp(outputs, 0L, 32L); ++i) mop->outputs.push_back(newIo(mop));
  trackJitObject(mop);
  return mop;
}

Mop* instantiateMop(const Mop& templ) {
  Mop* mop =
      newMop(static_cast<long>(templ.inputs.size()), static_cast<long>(templ.outputs.size()));
  mop->header.o_host = mop;  // owned by its wrapper: not for jit_object_free
  auto copyIos = [](const std::vector<Io*>& from, std::vector<Io*>& to, bool restricted) {
    for (size_t i = 0; i < from.size(); ++i) {
      // Index i is valid because newMop has just made as many ios as the template has.
      Io* io = to[i];
      // Types come first because the default type of the new matrix is read from them below.
      io->types = from[i]->types;
      io->dimlink = from[i]->dimlink;
      io->typelink = from[i]->typelink;
      io->planelink = from[i]->planelink;
      MatrixInfo info = defaultInfo(ioDefaultType(io));
      info.dimcount = backend::initialMatrixDims();
      io->matrix = newMatrixObject(&info);
      // Marks the matrix as the io's, so that only freeIo releases it and builtinFree refuses.
      io->matrix->header.o_host = io;
      if (restricted) io->matrix->typesOf = io;
    }
  };
  copyIos(templ.inputs, mop->inputs, false);
  copyIos(templ.outputs, mop->outputs, true);
  return mop;
}

// Null is accepted. The lists may still hold pointers to the freed matrices here, but freeList
// never follows them.
void freeMop(Mop* mop) {
  if (!mop) return;
  for (Io* io : mop->inputs) freeIo(io);
  for (Io* io : mop->outputs) freeIo(io);
  freeList(mop->inputList);
  freeList(mop->outputList);
  untrackJitObject(mop);
  delete mop;
}

// P must hold every argument the named method reads, as the count is not passed. An unknown name
// gives null, which a caller cannot tell from a null result such as getdata on an empty matrix.
void* builtinMethod(void* x, JitClass* cls, t_symbol* name, void* const* p) {
  static t_symbol* const sClear = gensym("clear");
  static t_symbol* const sGetmatrix = gensym("getmatrix");
  switch (cls->kind) {
    case JitKind::matrix: {
      auto* m = static_cast<Matrix*>(x);
      if (name == _jit_sym_lock) {
        // The old value is returned so that a caller can put it back when done.
        const long previous = m->lock;
        m->lock = asLong(p[0]);
        return reinterpret_cast<void*>(static_cast<intptr_t>(previous));
      }
      if (name == _jit_sym_getinfo) {
        if (!p[0]) return asPointer(kJitErrInvalidPtr);
        *static_cast<MatrixInfo*>(p[0]) = m->info;
        return asPointer(kJitErrNone);
      }
      if (name == _jit_sym_setinfo) {
        if (!p[0]) return asPointer(kJitErrInvalidPtr);
        // Uses the restricted setter, so a message cannot give an output a type its io does not
        // allow.
        return asPointer(matrixSetInfo(m, *static_cast<const MatrixInfo*>(p[0])));
      }
      if (name == _jit_sym_getdata) return matrixData(m);
      if (name == sClear) {
        // Looks at the block itself, so a matrix set without data is cleared as well, padding
        // included.
        if (m->data) std::memset(m->data, 0, m->bytes);
        return asPointer(kJitErrNone);
      }
      return nullptr;
    }
    case JitKind::list: {
      const auto& items = static_cast<List*>(x)->items;
      if (name == _jit_sym_getindex) {
        // List positions count from 0, while getinput and getoutput below count from 1.
        const long i = asLong(p[0]);
        return i >= 0 && i < static_cast<long>(items.size()) ? items[static_cast<size_t>(i)]
                                                             : nullptr;
      }
      if (name == _jit_sym_getsize)
        return reinterpret_cast<void*>(static_cast<intptr_t>(items.size()));
      return nullptr;
    }
    case JitKind::mop: {
      auto* mop = static_cast<Mop*>(x);
      const auto nth = [&](std::vector<Io*>& ios) -> void* {
        const long n = asLong(p[0]);
        return n >= 1 && n <= static_cast<long>(ios.size()) ? ios[static_cast<size_t>(n - 1)]
                                                            : nullptr;
      };
      if (name == _jit_sym_getinput) return nth(mop->inputs);
      if (name == _jit_sym_getoutput) return nth(mop->outputs);
      if (name == _jit_sym_getinputlist) return matrixList(mop, mop->inputs, mop->inputList);
      if (name == _jit_sym_getoutputlist) return matrixList(mop, mop->outputs, mop->outputList);
      return nullptr;
    }
    case JitKind::io: {
      auto* io = static_cast<Io*>(x);
      if (name == _jit_sym_types) {
        const long argc = asLong(p[0]);
        const auto* argv = static_cast<const t_atom*>(p[1]);
        // The new list replaces the old one. Arguments that name no known type are skipped, and if
        // none is left the io allows any type. Its existing matrix is not converted.
        io->types.clear();
        for (long i = 0; argv && i < argc; ++i) {
          if (argv[i].a_type == A_SYM && elementSize(argv[i].a_w.w_sym) != 0) {
            io->types.push_back(argv[i].a_w.w_sym);
          }
        }
        return asPointer(kJitErrNone);
      }
      // Null for an io of a template.
      if (name == sGetmatrix) return io->matrix;
      return nullptr;
    }
    default:
      return nullptr;
  }
}

// A non-null result is only a sign that X was freed; the pointer must not be used any more.
void* builtinFree(void* x, JitClass* cls) {
  const void* owner = static_cast<t_jit_object*>(x)->o_host;
  if (owner) return nullptr;  // belongs to a class, an adornment or a wrapper
  switch (cls->kind) {
    case JitKind::matrix:
      freeMatrixObject(static_cast<Matrix*>(x));
      return x;
    case JitKind::list:
      freeList(x);
      return x;
    case JitKind::mop:
      freeMop(static_cast<Mop*>(x));
      return x;
    case JitKind::attr:
      freeAttr(x);
      return x;
    default:
      return nullptr;
  }
}

}  // namespace flockhost::host
