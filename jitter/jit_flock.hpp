// The matrix objects jit.flock3d and jit.flock2d: a flock held in a Jitter object, exposed as
// attributes, stepped once per output request and written into a float32 flock matrix.
//
// One implementation serves both objects; D = 3 is the spatial object, D = 2 the planar one.
// Everything that tells them apart sits in Kind<D>.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <utility>
#include <type_traits>

#include "allocators.hpp"
#include "atoms.hpp"
#include "flock.hpp"
#include "host_workers.hpp"
#include "jitapi.h"
#include "max_wrapper.hpp"
#include "output_layout.hpp"
#include "param_faces.hpp"

namespace jitflock {

// The host's maths, so the matrix flock computes exactly as the host would.
struct JitMaths {
  static constexpr bool kSumsYFirst = true;
  static double sqrt(double x) { return jit_math_sqrt(x); }
  static double atan2(double y, double x) { return jit_math_atan2(y, x); }
  static double sin(double x) { return jit_math_sin(x); }
  static double cos(double x) { return jit_math_cos(x); }
};
using JitVariant = flock::MatrixVariant<JitMaths>;

// The Jitter object: host header, the flock (with its value counts), the per-boid edit index.
template <int D>
struct JitFlock {
  t_jit_object ob;
  flock::FlockRecord<D, JitVariant> flock;
  int32_t selectedBoid;  // bound to `set`; never negative
  int32_t workersAsked;  // the workers the block was last sized for
};

template <int D>
struct Kind {
  static constexpr bool kSpatial = D == 3;
  static constexpr const char* kJitClass = kSpatial ? "jit_flock3d" : "jit_flock2d";
  static constexpr const char* kPatchName = kSpatial ? "jit.flock3d" : "jit.flock2d";
  static constexpr flockplugin::WrapperSpec kWrapper{kJitClass, kPatchName, flockplugin::kOwnOutput};
};

// The process-wide Jitter class of each object.
template <int D>
inline void* jitClass = nullptr;

// ---- Host services for the engine ------------------------------------------------------

// The seeding source: the host's generator (the engine keeps its low 16 bits).
struct HostRandom {
  uint32_t operator()() const { return jit_rand(); }
};

template <int D>
JitFlock<D>& self(void* x) {
  return *static_cast<JitFlock<D>*>(x);
}

using flockplugin::toInt32;

template <int D>
void reportAllocationFailure(int32_t boids) {
  flockplugin::reportAllocationFailure(Kind<D>::kPatchName, boids);
}

// ---- Construction, destruction, methods ------------------------------------------------

// The block sized for the host's workers now.
template <int D>
void fitWorkers(JitFlock<D>& o) {
  flockplugin::fitWorkers(o.flock, o.workersAsked, flockplugin::kJitbytesAllocator,
                          Kind<D>::kPatchName);
}

// The same, deferred to the main thread by an output request that found the host's count
// changed.
template <int D>
void workersTask(JitFlock<D>* x, t_symbol*, short, t_atom*) {
  fitWorkers(*x);
}

template <int D>
void destroy(void* x) {
  flock::flockFree(self<D>(x).flock, flockplugin::kJitbytesAllocator);
}

template <int D>
void* construct() {
  auto* x = static_cast<JitFlock<D>*>(jit_object_alloc(jitClass<D>));
  if (!x) return nullptr;
  auto& f = x->flock;
  f.flyrectCount = D * 2;
  f.centerPtCount = D;
  f.attractptCount = D;
  x->selectedBoid = 0;
  if (!flock::flockCreate(f, flockplugin::kJitbytesAllocator, HostRandom{})) {
    // A flock without boids must not reach the patch: the wrapper reports the failure.
    reportAllocationFailure<D>(flock::kMatrixInitNumber);
    jit_object_free(x);
    return nullptr;
  }
  fitWorkers(*x);
  return x;
}

template <int D>
t_jit_err initMethod(void* x, t_symbol* /*s*/, long /*argc*/, t_atom* /*argv*/) {
  if (!flock::flockInit(self<D>(x).flock, flockplugin::kJitbytesAllocator, HostRandom{})) {
    reportAllocationFailure<D>(flock::kMatrixInitNumber);
  }
  fitWorkers(self<D>(x));
  return kJitErrNone;
}

template <int D>
t_jit_err resetMethod(void* x, t_symbol* /*s*/, long /*argc*/, t_atom* /*argv*/) {
  flock::flockReset(self<D>(x).flock, HostRandom{});
  return kJitErrNone;
}

// ---- Attribute setters and getters -------------------------------------------------------

// A setter that reads its first N values (T: t_atom_long or double) and hands them to APPLY
// with the object. It reads only the atoms it was given; with fewer than N it changes nothing.
template <int D, long N, class T, auto Apply>
t_jit_err attrSetter(void* x, void* /*attr*/, long argc, t_atom* argv) {
  if (argc < N || (N > 0 && !argv)) return kJitErrNone;
  T v[N > 0 ? N : 1] = {};
  for (long i = 0; i < N; ++i) {
    if constexpr (std::is_same_v<T, double>) {
      v[i] = jit_atom_getfloat(argv + i);
    } else {
      v[i] = jit_atom_getlong(argv + i);
    }
  }
  Apply(self<D>(x), v);
  return kJitErrNone;
}

template <int D>
void applyNumber(JitFlock<D>& o, const t_atom_long (&v)[1]) {
  const int32_t n = toInt32(v[0]);
  if (!flock::flockResize(o.flock, n, flockplugin::kJitbytesAllocator, HostRandom{})) {
    reportAllocationFailure<D>(flock::numberRule<JitVariant>(n));
  }
  fitWorkers(o);
}

// `number` as applyNumber takes it. A count above the 32-bit range becomes the largest one,
// so the console first names the value sent (a Pd "1e39" arrives as inf): nobody typed the
// 2147483647 of the refusal that follows.
template <int D>
t_jit_err numberSetter(void* x, void* attr, long argc, t_atom* argv) {
  if (argc >= 1 && argv && jit_atom_getlong(argv) > INT32_MAX) {
    // Beyond the count's range, so a large integer or a float (inf included), never a NaN.
    char typed[32];
    if (argv[0].a_type == A_LONG) {
      std::snprintf(typed, sizeof typed, "%lld", static_cast<long long>(argv[0].a_w.w_long));
    } else {
      std::snprintf(typed, sizeof typed, "%g", jit_atom_getfloat(argv));
    }
    object_error(nullptr, "%s: number %s taken as %d, the largest count", Kind<D>::kPatchName,
                 typed, INT32_MAX);
  }
  return attrSetter<D, 1, t_atom_long, &applyNumber<D>>(x, attr, argc, argv);
}

// The per-boid attributes keep no value; reading one reports the selected boid's present
// state: FIELD gives the values and their count.
struct BoidValues {
  const double* values;
  long count;
};

template <int D, auto Field>
t_jit_err boidGetter(void* x, void* /*attr*/, long* argc, t_atom** argv) {
  if (!argc) return kJitErrInvalidPtr;
  auto& o = self<D>(x);
  long n = 0;
  if (const auto* b = flock::editTarget(o.flock, o.selectedBoid); b && argv && *argv) {
    const auto [values, count] = Field(*b);
    n = std::clamp(*argc, 0L, count);
    for (long i = 0; i < n; ++i) jit_atom_setfloat(*argv + i, values[i]);
  }
  *argc = n;
  return kJitErrNone;
}

// ---- Registration ----------------------------------------------------------------------

enum class AttrType { kChar, kLong, kFloat64 };

struct AttrDesc {
  const char* name;
  AttrType type;
  long maxCount;  // 0: a scalar attribute; otherwise an array of up to this many values
  t_jit_attr_getter getter;
  t_jit_attr_setter setter;
  long offset;       // bound field (plain access); unused with both accessors custom
  long countOffset;  // arrays: the field that holds the count of valid values
};

inline void addAttribute(void* c, const AttrDesc& a) {
  t_symbol* type = a.type == AttrType::kChar   ? _jit_sym_char
                   : a.type == AttrType::kLong ? _jit_sym_long
                                               : _jit_sym_float64;
  void* attr =
      a.maxCount == 0
          ? jit_object_new(_jit_sym_jit_attr_offset, a.name, type, JIT_ATTR_FLAGS_DEFAULT, a.getter,
                           a.setter, a.offset)
          : jit_object_new(_jit_sym_jit_attr_offset_array, a.name, type, a.maxCount,
                           JIT_ATTR_FLAGS_DEFAULT, a.getter, a.setter, a.countOffset, a.offset);
  jit_class_addattr(c, attr);
}

template <int D>
using FlockOf = flock::FlockRecord<D, JitVariant>;

// The byte position of a field within the Jitter object, for the host's plain access.
template <int D, class Field>
long offsetIn(const JitFlock<D>& probe, const Field& field) {
  return static_cast<long>(reinterpret_cast<const char*>(&field) -
                           reinterpret_cast<const char*>(&probe));
}

// A float parameter whose rule is not a plain store: row K's setter.
template <int D, size_t K>
void applyFloat(JitFlock<D>& o, const double (&v)[1]) {
  flock::kParams<FlockOf<D>>[K].set(o.flock, v[0]);
}

// The attribute of table row K.
template <int D, size_t K>
AttrDesc paramAttribute(const JitFlock<D>& probe) {
  using R = JitFlock<D>;
  constexpr flock::Param<FlockOf<D>> p = flock::kParams<FlockOf<D>>[K];
  const auto& f = probe.flock;
  using T = AttrType;
  constexpr t_jit_attr_getter plainGet = nullptr;
  constexpr t_jit_attr_setter plainSet = nullptr;
  if constexpr (p.kind == flock::ParamKind::kFloat) {
    constexpr t_jit_attr_setter setter =
        p.asGiven ? plainSet : &attrSetter<D, 1, double, &applyFloat<D, K>>;
    return {p.name, T::kFloat64, 0, plainGet, setter, offsetIn(probe, f.*p.field), 0};
  } else if constexpr (p.kind == flock::ParamKind::kBox) {
    return {p.name,   T::kFloat64, 2 * D, plainGet, plainSet, offsetIn(probe, f.flyrect),
            offsetIn(probe, f.flyrectCount)};
  } else if constexpr (p.kind == flock::ParamKind::kReadout) {
    return {p.name,   T::kFloat64, D, plainGet, plainSet, offsetIn(probe, f.centerPt),
            offsetIn(probe, f.centerPtCount)};
  } else if constexpr (p.kind == flock::ParamKind::kPoint) {
    return {p.name,   T::kFloat64, D, plainGet, plainSet, offsetIn(probe, f.attractpt),
            offsetIn(probe, f.attractptCount)};
  } else if constexpr (p.kind == flock::ParamKind::kMode) {
    return {p.name, T::kChar, 0, plainGet, plainSet, offsetIn(probe, f.mode), 0};
  } else if constexpr (p.kind == flock::ParamKind::kNumber) {
    return {p.name, T::kLong, 0, plainGet, &numberSetter<D>, offsetIn(probe, f.number), 0};
  } else {
    static_assert(p.kind == flock::ParamKind::kNeighbors);
    constexpr auto neighbors = &attrSetter<D, 1, double, [](R& o, const double(&v)[1]) {
      flock::setNeighbors(o.flock, v[0]);
    }>;
    return {p.name, T::kLong, 0, plainGet, neighbors, offsetIn(probe, f.neighbors), 0};
  }
}

template <int D, size_t... K>
std::array<AttrDesc, sizeof...(K)> paramAttributes(std::index_sequence<K...>) {
  const JitFlock<D> probe{};
  return {paramAttribute<D, K>(probe)...};
}

// The per-boid attributes and `set`, after the parameters.
template <int D>
std::array<AttrDesc, 5> boidAttributes() {
  using R = JitFlock<D>;
  using T = AttrType;
  using B = flock::BoidRecord<D, JitVariant>;
  constexpr auto set = &attrSetter<D, 1, t_atom_long, [](R& o, const t_atom_long(&v)[1]) {
    o.selectedBoid = std::max(toInt32(v[0]), 0);
  }>;
  constexpr auto setPos = &attrSetter<D, D, double, [](R& o, const double(&v)[D]) {
    flock::set_pos(o.flock, o.selectedBoid, v);
  }>;
  constexpr auto setDir = &attrSetter<D, D, double, [](R& o, const double(&v)[D]) {
    flock::set_dir(o.flock, o.selectedBoid, v);
  }>;
  constexpr auto setSpeed = &attrSetter<D, 1, double, [](R& o, const double(&v)[1]) {
    flock::set_speed(o.flock, o.selectedBoid, v[0]);
  }>;
  // The value that comes with set_speedinv is never read.
  constexpr auto setSpeedinv = &attrSetter<D, 0, double, [](R& o, const double(&)[1]) {
    flock::set_speedinv(o.flock, o.selectedBoid);
  }>;
  constexpr auto getPos = &boidGetter<D, [](const B& b) { return BoidValues{b.pos, D}; }>;
  constexpr auto getDir = &boidGetter<D, [](const B& b) { return BoidValues{b.dir, D}; }>;
  constexpr auto getSpeed = &boidGetter<D, [](const B& b) { return BoidValues{&b.boidSpeed, 1}; }>;
  return {{
      {flockplugin::kSetPos, T::kFloat64, D, getPos, setPos, 0, 0},
      {flockplugin::kSetDir, T::kFloat64, D, getDir, setDir, 0, 0},
      {flockplugin::kSetSpeed, T::kFloat64, 0, getSpeed, setSpeed, 0, 0},
      {flockplugin::kSetSpeedinv, T::kFloat64, 0, getSpeed, setSpeedinv, 0, 0},
      {flockplugin::kSet, T::kLong, 0, nullptr, set, static_cast<long>(offsetof(R, selectedBoid)),
       0},
  }};
}

template <int D>
t_jit_err matrixCalc(void* x, void* inputs, void* outputs);

template <int D>
void registerClass() {
  void* c = jit_class_new(Kind<D>::kJitClass, max_constructor<&construct<D>>(),
                          max_method<&destroy<D>>(), static_cast<int32_t>(sizeof(JitFlock<D>)), 0);
  jitClass<D> = c;

  void* mop = jit_object_new(_jit_sym_jit_mop, 0L, 1L);
  jit_attr_setlong(jit_object_method(mop, _jit_sym_getoutput, 1L), _jit_sym_dimlink, 0);
  jit_class_addadornment(c, mop);

  jit_class_addmethod(c, max_method<&matrixCalc<D>>(), "matrix_calc", A_CANT, 0);
  jit_class_addmethod(c, max_method<&initMethod<D>>(), "init", A_USURP_LOW, 0);
  jit_class_addmethod(c, max_method<&resetMethod<D>>(), "reset", A_USURP_LOW, 0);

  const auto params =
      paramAttributes<D>(std::make_index_sequence<std::size(flock::kParams<FlockOf<D>>)>{});
  for (const AttrDesc& a : params) addAttribute(c, a);
  // The spatial class is registered before the per-boid attributes, the planar one after.
  if constexpr (Kind<D>::kSpatial) jit_class_register(c);
  for (const AttrDesc& a : boidAttributes<D>()) addAttribute(c, a);
  if constexpr (!Kind<D>::kSpatial) jit_class_register(c);
}

// ---- Output ----------------------------------------------------------------------------

// How many packed cells may be written into the matrix described by INFO: no more than the
// boids, its first dimension, or the float32 values its data holds. None unless the matrix
// did become float32.
inline int64_t cellsToWrite(const MatrixInfo& info, int32_t boids) {
  if (info.type != _jit_sym_float32 || info.dimcount < 1 || info.planecount < 1) return 0;
  constexpr int64_t kCap = int64_t{1} << 52;  // far above any flock; keeps the product exact
  int64_t values = info.planecount;
  const int dims = std::min(info.dimcount, int32_t{JIT_MATRIX_MAX_DIMCOUNT});
  for (int d = 0; d < dims; ++d) {
    if (info.dim[d] <= 0) return 0;
    values = values > kCap / info.dim[d] ? kCap : values * info.dim[d];
  }
  return std::min({int64_t{boids}, int64_t{info.dim[0]}, values / info.planecount});
}

template <int D, class V>
void writeCells(const flock::FlockRecord<D, V>& f, int mode, float* data, int64_t cells,
                int32_t stride) {
  double v[flockplugin::kMaxValues<D>];
  for (int64_t i = 0; i < cells; ++i) {
    const auto& b = f.boids[i];
    const int n =
        std::min(flockplugin::boidValues<JitMaths>(b.pos, b.prevPos, f.radToDeg, mode, v), stride);
    float* cell = data + i * stride;
    for (int p = 0; p < n; ++p) cell[p] = static_cast<float>(v[p]);
  }
}

// One output request: size the matrix for the flock, step once, write one cell per boid.
template <int D>
t_jit_err matrixCalc(void* x, void* /*inputs*/, void* outputs) {
  void* m = (x && outputs) ? jit_object_method(outputs, _jit_sym_getindex, 0L) : nullptr;
  if (!m) return kJitErrInvalidPtr;
  auto& f = self<D>(x).flock;
  const int mode = f.mode;
  const int32_t workers = flockplugin::hostWorkers();
  // Before the step, so that on the main thread this step already has the room.
  if (flockplugin::askWorkers(self<D>(x).workersAsked,
                              flockplugin::workersFor(f.number, workers))) {
    defer(x, max_method<&workersTask<D>>(), gensym(""), 0, nullptr);
  }

  void* const savedLock = jit_object_method(m, _jit_sym_lock, 1L);
  MatrixInfo info{};
  jit_object_method(m, _jit_sym_getinfo, &info);
  info.dim[0] = f.number;
  info.dim[1] = 1;
  info.type = _jit_sym_float32;
  if (flockplugin::knownMode(mode)) info.planecount = flockplugin::planeCount<D>(mode);
  jit_object_method(m, _jit_sym_setinfo, &info);
  jit_object_method(m, _jit_sym_getinfo, &info);

  t_jit_err err = kJitErrInvalidOutput;
  if (void* data = jit_object_method(m, _jit_sym_getdata)) {
    const int64_t cells = cellsToWrite(info, f.number);
    flock::flockStep(f, flockplugin::hostRunner(workers));
    if (flockplugin::knownMode(mode)) writeCells(f, mode, static_cast<float*>(data), cells, info.planecount);
    err = kJitErrNone;
  }
  jit_object_method(m, _jit_sym_lock, savedLock);
  return err;
}

// ---- Entry point -------------------------------------------------------------------------

template <int D>
int pluginMain() {
  registerClass<D>();
  return flockplugin::Wrapper<Kind<D>::kWrapper>::setupMaxClass();
}

}  // namespace jitflock
