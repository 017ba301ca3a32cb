// Matrices: the record behind jit_matrix, its shapes and data layouts, and its names.
#include "matrix.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <mutex>
#include <string>
#include <unordered_map>

#include "jitclass.hpp"
#include "limits.hpp"
#include "memory.hpp"
#include "mop.hpp"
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

// Which byte strides a reshaped matrix takes: the packed ones, or those the info gives where
// they exceed what packing needs (padded rows, as a real host may make them).
enum class Strides { packed, given };

// The info as a matrix holds it: counts clamped, byte strides by STRIDES, unused sizes 1 and
// strides 0. False when the type is unknown or the data would not fit the 32-bit strides.
bool normalize(const MatrixInfo& in, MatrixInfo& out, size_t& bytes, Strides strides) {
  const size_t elem = elementSize(in.type);
  if (elem == 0) return false;
  out = MatrixInfo{};
  out.type = in.type;
  out.dimcount = std::clamp<int32_t>(in.dimcount, 1, JIT_MATRIX_MAX_DIMCOUNT);
  out.planecount = std::clamp<int32_t>(in.planecount, 1, kMaxPlanes);
  uint64_t stride = elem * static_cast<uint64_t>(out.planecount);
  constexpr uint64_t kMaxStride = std::numeric_limits<int32_t>::max();
  for (int i = 0; i < JIT_MATRIX_MAX_DIMCOUNT; ++i) {
    if (i >= out.dimcount) {
      out.dim[i] = 1;
      continue;
    }
    out.dim[i] = std::max<int32_t>(in.dim[i], 0);
    if (strides == Strides::given && in.dimstride[i] > 0) {
      stride = std::max<uint64_t>(stride, static_cast<uint64_t>(in.dimstride[i]));
    }
    if (stride > kMaxStride) return false;
    out.dimstride[i] = static_cast<int32_t>(stride);
    stride *= static_cast<uint64_t>(out.dim[i]);  // below 2^31 * 2^31: no wrap
  }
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
t_jit_err setInfoUnrestricted(Matrix* m, const MatrixInfo& given,
                              Strides strides = Strides::packed) {
  MatrixInfo info;
  size_t bytes = 0;
  if (!normalize(given, info, bytes, strides)) return kJitErrInvalidInput;
  if (m->data && sameShape(info, m->info) &&
      (strides == Strides::packed ||
       std::equal(info.dimstride, info.dimstride + info.dimcount, m->info.dimstride))) {
    return kJitErrNone;
  }
  char* data = nullptr;
  if (bytes > 0) {
    data = static_cast<char*>(allocBytes(bytes, true));
    if (!data) return kJitErrOutOfMemory;  // the matrix stays as it was
  }
  releaseBytes(m->data);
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
                          padded ? Strides::given : Strides::packed) != kJitErrNone) {
    delete m;
    return nullptr;
  }
  trackName(m);
  trackJitObject(m);
  return m;
}

Matrix* newIoMatrix(t_symbol* type, int32_t dims, Io* io, bool typed) {
  MatrixInfo info = defaultInfo(type);
  info.dimcount = dims;
  Matrix* m = newMatrixObject(&info);
  m->header.o_host = io;
  if (typed) m->typesOf = io;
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
  if (const t_jit_err e = setInfoUnrestricted(to, from->info, Strides::given); e != kJitErrNone) {
    return e;
  }
  const void* src = matrixData(from);
  if (src && to->data) std::memcpy(to->data, src, to->bytes);
  return kJitErrNone;
}

void* matrixMethod(Matrix* m, t_symbol* name, void* const* p) {
  static t_symbol* const sClear = gensym("clear");
  if (name == _jit_sym_lock) {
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
    return asPointer(matrixSetInfo(m, *static_cast<const MatrixInfo*>(p[0])));
  }
  if (name == _jit_sym_getdata) return matrixData(m);
  if (name == sClear) {
    if (m->data) std::memset(m->data, 0, m->bytes);
    return asPointer(kJitErrNone);
  }
  return nullptr;
}

}  // namespace flockhost::host
