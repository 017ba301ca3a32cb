// The list objects flock3d and flock2d: one implementation over the dimension. Each plug-in
// supplies a traits type (see flock3d.cpp, flock2d.cpp) with what differs between the two:
//
//   kDim            3 or 2
//   kName           patch name, the prefix of every console text
//   kFlyrectError, kAttractptError   the count errors of "flyrect" and "attractpt"
//   kBoxAtoms       how "flyrect" and "attractpt" treat an atom that is not a number
//   kFlyrectOrder   the flyrect fields in the order the message and the dump give them
//   kSeedsWithTime  whether main seeds the plug-in's generator with the time
//
// Threads: handlers run on the main or the scheduler thread; the resize runs on the main
// thread through defer, and so does the re-sizing of the block for a new count of the host's
// workers, which the next step finds and asks for. Each instance's lock keeps step, output
// reads, edits, resets and the resize apart. No lock is held across a call into the host that
// can come back into this instance (outlets, defer), so a downstream object may answer into the
// same instance.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <iterator>
#include <mutex>
#include <new>
#include <utility>

#include "allocators.hpp"
#include "atoms.hpp"
#include "flock.hpp"
#include "host_workers.hpp"
#include "maxapi.h"
#include "output_layout.hpp"
#include "param_faces.hpp"

namespace flockmax {

using flockplugin::atomIndex;
using flockplugin::atomNumber;
using flockplugin::NonNumber;
using flockplugin::readNumbers;
using flockplugin::toInt32;

template <class T>
using FlockOf = flock::FlockRecord<T::kDim, flock::ListVariant>;

// One instance. The host allocates the record (zeroed) and owns it.
template <class T>
struct ListObjectRecord {
  t_object header;
  void* dataOutlet;  // left: boid lists
  void* dumpOutlet;  // right: parameter dump
  FlockOf<T> flock;
  std::mutex lock;       // constructed in place by the constructor, destroyed by the destructor
  int32_t workersAsked;  // the workers the block was last sized for, under the lock
};

// What lives at plug-in level: the class, the empty symbol of deferred calls, and the
// generator that every instance of the plug-in seeds from.
template <class T>
struct Module {
  t_class* cls = nullptr;
  t_symbol* emptySymbol = nullptr;
  std::mutex randomLock;
  flock::CRandom random;
};
template <class T>
inline Module<T> gModule;

// Runs fn with a draw function of the plug-in's generator, holding the generator's lock for
// the whole of fn so that one reset draws one unbroken run of the sequence.
template <class T, class Fn>
void withRandom(Fn&& fn) {
  std::lock_guard hold(gModule<T>.randomLock);
  fn([] { return flock::crandDraw(gModule<T>.random); });
}

// ---- Parameters -------------------------------------------------------------------------

template <class T>
using Obj = ListObjectRecord<T>;

template <class T>
void onNeighbors(Obj<T>* x, t_atom_long n) {
  std::lock_guard hold(x->lock);
  flock::setNeighbors(x->flock, toInt32(n));
}

template <class T>
void onMode(Obj<T>* x, t_atom_long m) {
  std::lock_guard hold(x->lock);
  flock::setMode(x->flock, toInt32(m));
}

// A float parameter: row K of the table.
template <class T, size_t K>
void onFloat(Obj<T>* x, double v) {
  std::lock_guard hold(x->lock);
  flock::kParams<FlockOf<T>>[K].set(x->flock, v);
}

// "flyrect": exactly 2 × kDim values in message order. A value whose atom is not read (see
// T::kBoxAtoms) keeps its field's current value.
template <class T>
void onFlyrect(Obj<T>* x, t_symbol*, long argc, t_atom* argv) {
  constexpr int kCount = 2 * T::kDim;
  if (argc != kCount) {
    object_error(nullptr, "%s", T::kFlyrectError);
    return;
  }
  std::lock_guard hold(x->lock);
  auto box = x->flock.flyrect;
  double values[kCount];
  for (int k = 0; k < kCount; ++k) values[k] = box.*T::kFlyrectOrder[k];
  readNumbers(argv, argc, values, T::kBoxAtoms);
  for (int k = 0; k < kCount; ++k) box.*T::kFlyrectOrder[k] = values[k];
  flock::setFlyrect(x->flock, box);
}

// "attractpt": exactly kDim values, read like "flyrect".
template <class T>
void onAttractpt(Obj<T>* x, t_symbol*, long argc, t_atom* argv) {
  if (argc != T::kDim) {
    object_error(nullptr, "%s", T::kAttractptError);
    return;
  }
  std::lock_guard hold(x->lock);
  double point[T::kDim];
  for (int a = 0; a < T::kDim; ++a) point[a] = x->flock.attractpt[a];
  readNumbers(argv, argc, point, T::kBoxAtoms);
  flock::setAttractpt(x->flock, point);
}

// ---- Per-boid edits ---------------------------------------------------------------------

// The per-boid messages begin with the boid index. With fewer than `least` atoms, or an index
// atom that names no boid, nothing changes; otherwise edit(flock, index) runs under the lock.
template <class T, class Edit>
void editBoid(Obj<T>* x, long argc, const t_atom* argv, long least, Edit edit) {
  if (argc < least) return;
  const std::optional<int32_t> index = atomIndex(argv[0]);
  if (!index) return;
  std::lock_guard hold(x->lock);
  edit(x->flock, *index);
}

// "set_pos" / "set_dir": index, then up to kDim components, read until the first atom that is
// not a number. Components not given keep the boid's current value; with none given, nothing
// changes.
template <class T, bool kDir>
void onSetVector(Obj<T>* x, t_symbol*, long argc, t_atom* argv) {
  if (argc < 2 || !atomNumber(argv[1])) return;
  const long given = argc - 1 < T::kDim ? argc - 1 : T::kDim;
  editBoid(x, argc, argv, 2, [argv, given](FlockOf<T>& f, int32_t index) {
    const auto* boid = flock::editTarget(f, index);
    if (boid == nullptr) return;
    double v[T::kDim];
    for (int a = 0; a < T::kDim; ++a) v[a] = kDir ? boid->dir[a] : boid->pos[a];
    readNumbers(argv + 1, given, v, NonNumber::kStops);
    if constexpr (kDir) {
      flock::set_dir(f, index, v);
    } else {
      flock::set_pos(f, index, v);
    }
  });
}

// "set_speed": index and speed; a speed atom that is not a number gives 0.
template <class T>
void onSetSpeed(Obj<T>* x, t_symbol*, long argc, t_atom* argv) {
  editBoid(x, argc, argv, 2, [argv](FlockOf<T>& f, int32_t index) {
    flock::set_speed(f, index, atomNumber(argv[1]).value_or(0.0));
  });
}

template <class T>
void onSetSpeedinv(Obj<T>* x, t_symbol*, long argc, t_atom* argv) {
  editBoid(x, argc, argv, 1, [](FlockOf<T>& f, int32_t index) { flock::set_speedinv(f, index); });
}

// ---- Count, reset, init -----------------------------------------------------------------

// Array resized to the count and number set, under the instance lock the caller holds.
template <class T>
bool resizeLocked(Obj<T>* x, int32_t n) {
  if (flock::listNumberLimited(n)) {
    object_error(nullptr, "%s: number limited to %d", T::kName, flock::kListMaxBoids);
  }
  if (flock::flockResizeArray(x->flock, n, flockplugin::kSysmemAllocator)) return true;
  flockplugin::reportAllocationFailure(T::kName, flock::numberRule<flock::ListVariant>(n));
  return false;
}

// The block sized for the host's workers now, under the lock the caller holds.
template <class T>
void fitWorkersLocked(Obj<T>* x) {
  flockplugin::fitWorkers(x->flock, x->workersAsked, flockplugin::kSysmemAllocator, T::kName);
}

// The count a deferred call carries in its one integer atom.
inline std::optional<int32_t> deferredCount(short argc, const t_atom* argv) {
  if (argc < 1 || argv[0].a_type != A_LONG) return std::nullopt;
  return toInt32(argv[0].a_w.w_long);
}

// The deferred count tasks, run on the main thread. The resize task sets the array and number
// only; the "number" task also reseeds, under the same lock, so that no step sees unseeded
// boids. A count that cannot be allocated leaves the flock as it was.
template <class T, bool kReset>
void countTask(Obj<T>* x, t_symbol*, short argc, t_atom* argv) {
  const std::optional<int32_t> n = deferredCount(argc, argv);
  if (!n) return;
  std::lock_guard hold(x->lock);
  if (!resizeLocked(x, *n)) return;
  fitWorkersLocked(x);
  if (!kReset) return;
  withRandom<T>([x](auto draw) { flock::flockReset(x->flock, draw); });
}

template <class T, bool kReset>
void deferCount(Obj<T>* x, int32_t n) {
  t_atom count;
  atom_setlong(&count, n);
  defer(x, max_method<&countTask<T, kReset>>(), gModule<T>.emptySymbol, 1, &count);
}

template <class T>
void onNumber(Obj<T>* x, t_atom_long n) {
  deferCount<T, true>(x, toInt32(n));
}

template <class T>
void onReset(Obj<T>* x) {
  std::lock_guard hold(x->lock);
  withRandom<T>([x](auto draw) { flock::flockReset(x->flock, draw); });
}

template <class T>
void onInit(Obj<T>* x) {
  std::lock_guard hold(x->lock);
  withRandom<T>([x](auto draw) { flock::flockInit(x->flock, flockplugin::kSysmemAllocator, draw); });
}

// The deferred re-sizing of the block for the host's workers now, run on the main thread.
template <class T>
void workersTask(Obj<T>* x, t_symbol*, short, t_atom*) {
  std::lock_guard hold(x->lock);
  fitWorkersLocked(x);
}

// ---- Output -----------------------------------------------------------------------------

// The list maths: the standard library's, the squared distance summed from x.
struct ListMaths {
  static constexpr bool kSumsYFirst = false;
  static double sqrt(double x) { return std::sqrt(x); }
  static double atan2(double y, double x) { return std::atan2(y, x); }
};

// The boid's index, then its values in the layout of the flock's mode.
template <int D>
inline constexpr int kListAtomsMax = 1 + flockplugin::kMaxValues<D>;

// Fills the list of boid i in the flock's current mode; gives the atom count, 0 for a mode
// that has no layout.
template <int D>
short fillBoidList(const flock::FlockRecord<D, flock::ListVariant>& f, int32_t i, t_atom* out) {
  if (!flockplugin::knownMode(f.mode)) return 0;
  const auto& b = f.boids[i];
  double values[flockplugin::kMaxValues<D>];
  const int n = flockplugin::boidValues<ListMaths>(b.pos, b.prevPos, f.radToDeg, f.mode, values);
  atom_setlong(&out[0], i);
  for (int k = 0; k < n; ++k) atom_setfloat(&out[1 + k], values[k]);
  return static_cast<short>(1 + n);
}

// One step, then one list per boid. Each list is built under the lock and sent without it;
// count, mode and array are read again for every boid, since whatever receives a list may
// have sent a message back into this instance.
template <class T>
void onBang(Obj<T>* x) {
  const int32_t workers = flockplugin::hostWorkers();
  bool resize = false;
  {
    std::lock_guard hold(x->lock);
    resize = flockplugin::askWorkers(x->workersAsked,
                                     flockplugin::workersFor(x->flock.number, workers));
  }
  // Before the step, so that on the main thread this step already has the room.
  if (resize) defer(x, max_method<&workersTask<T>>(), gModule<T>.emptySymbol, 0, nullptr);
  {
    std::lock_guard hold(x->lock);
    flock::flockStep(x->flock, flockplugin::hostRunner(workers));
  }
  t_atom list[kListAtomsMax<T::kDim>];
  for (flock::ListVariant::Index i = 0;; ++i) {
    short n = 0;
    {
      std::lock_guard hold(x->lock);
      if (i >= x->flock.number) break;
      n = fillBoidList(x->flock, i, list);
    }
    if (n > 0) outlet_list(x->dataOutlet, nullptr, n, list);
  }
}

// The dump message of table row K, filled under the lock and sent without it.
template <class T, size_t K>
void dumpParam(Obj<T>* x, t_atom (&atoms)[2 * T::kDim]) {
  using F = FlockOf<T>;
  constexpr flock::Param<F> p = flock::kParams<F>[K];
  short n = 0;
  {
    std::lock_guard hold(x->lock);
    const F& f = x->flock;
    if constexpr (p.kind == flock::ParamKind::kFloat) {
      atom_setfloat(&atoms[n++], f.*p.field);
    } else if constexpr (p.kind == flock::ParamKind::kBox) {
      for (const auto field : T::kFlyrectOrder) atom_setfloat(&atoms[n++], f.flyrect.*field);
    } else if constexpr (p.kind == flock::ParamKind::kPoint) {
      for (double v : f.attractpt) atom_setfloat(&atoms[n++], v);
    } else if constexpr (p.kind == flock::ParamKind::kNeighbors) {
      atom_setlong(&atoms[n++], f.neighbors);
    } else if constexpr (p.kind == flock::ParamKind::kMode) {
      atom_setlong(&atoms[n++], f.mode);
    } else {
      static_assert(p.kind == flock::ParamKind::kNumber);
      atom_setlong(&atoms[n++], f.number);
    }
  }
  outlet_anything(x->dumpOutlet, gensym(p.name), n, atoms);
}

template <class T, size_t... I>
void dumpParams(Obj<T>* x, std::index_sequence<I...>) {
  t_atom atoms[2 * T::kDim];
  (dumpParam<T, flockplugin::kListDumpRows<FlockOf<T>>[I]>(x, atoms), ...);
}

template <class T>
void onDump(Obj<T>* x) {
  dumpParams(x, std::make_index_sequence<flockplugin::kListDumpRows<FlockOf<T>>.size()>{});
}

// ---- Life cycle -------------------------------------------------------------------------

template <class T>
void destroy(Obj<T>* x) {
  flock::flockFree(x->flock, flockplugin::kSysmemAllocator);
  x->lock.~mutex();
}

template <class T>
void* construct(t_atom_long count, t_atom_long mode) {
  auto* x = static_cast<Obj<T>*>(newobject(gModule<T>.cls));
  if (x == nullptr) return nullptr;
  new (&x->lock) std::mutex;
  x->dumpOutlet = outlet_new(x, nullptr);
  x->dataOutlet = outlet_new(x, nullptr);  // made last, so leftmost
  flock::flockBegin(x->flock);             // the angle factors before the first reset
  x->workersAsked = 1;                     // as flockBegin leaves it: the count task fits it
  if (!resizeLocked(x, 1)) {
    freeobject(&x->header);
    return nullptr;
  }
  // On the main thread, so the task has run when defer returns.
  deferCount<T, false>(x, toInt32(count));
  onInit(x);
  onMode(x, mode);
  return x;
}

template <class T>
void assist(Obj<T>*, void*, long kind, long index, char* text) {
  const char* s = nullptr;
  if (kind == 1 && index == 0) s = "bangs & parameter messages";
  if (kind == 2 && index == 0) s = "boids data (xyz...)";
  if (kind == 2 && index == 1) s = "parameter dump";
  if (s != nullptr) std::snprintf(text, FLOCK_ASSIST_MAX, "%s", s);
}

// The message of table row K.
template <class T, size_t K>
void addParamMessage() {
  constexpr flock::Param<FlockOf<T>> p = flock::kParams<FlockOf<T>>[K];
  if constexpr (p.kind == flock::ParamKind::kFloat) {
    addmess(max_method<&onFloat<T, K>>(), p.name, A_FLOAT, 0);
  } else if constexpr (p.kind == flock::ParamKind::kBox) {
    addmess(max_method<&onFlyrect<T>>(), p.name, A_GIMME, 0);
  } else if constexpr (p.kind == flock::ParamKind::kPoint) {
    addmess(max_method<&onAttractpt<T>>(), p.name, A_GIMME, 0);
  } else if constexpr (p.kind == flock::ParamKind::kNeighbors) {
    addmess(max_method<&onNeighbors<T>>(), p.name, A_LONG, 0);
  } else if constexpr (p.kind == flock::ParamKind::kMode) {
    addmess(max_method<&onMode<T>>(), p.name, A_LONG, 0);
  } else {
    static_assert(p.kind == flock::ParamKind::kNumber);
    addmess(max_method<&onNumber<T>>(), p.name, A_LONG, 0);
  }
}

template <class T, size_t... I>
void addParamMessages(std::index_sequence<I...>) {
  (addParamMessage<T, flockplugin::kListMessageRows<FlockOf<T>>[I]>(), ...);
}

// The plug-in's main: registers the class and its messages in the host's order.
template <class T>
int listObjectMain() {
  Module<T>& m = gModule<T>;
  setup(&m.cls, max_constructor<&construct<T>>(), max_method<&destroy<T>>(),
        static_cast<int32_t>(sizeof(Obj<T>)), nullptr, A_LONG, A_DEFLONG, 0);
  addmess(max_method<&assist<T>>(), "assist", A_CANT, 0);
  addint(max_method<&onNumber<T>>());
  addbang(max_method<&onBang<T>>());
  addParamMessages<T>(
      std::make_index_sequence<flockplugin::kListMessageRows<FlockOf<T>>.size()>{});
  addmess(max_method<&onSetVector<T, false>>(), flockplugin::kSetPos, A_GIMME, 0);
  addmess(max_method<&onSetVector<T, true>>(), flockplugin::kSetDir, A_GIMME, 0);
  addmess(max_method<&onSetSpeed<T>>(), flockplugin::kSetSpeed, A_GIMME, 0);
  addmess(max_method<&onSetSpeedinv<T>>(), flockplugin::kSetSpeedinv, A_GIMME, 0);
  addmess(max_method<&onReset<T>>(), flockplugin::kReset, A_NOTHING);
  addmess(max_method<&onInit<T>>(), flockplugin::kInit, A_NOTHING);
  addmess(max_method<&onDump<T>>(), flockplugin::kDump, A_NOTHING);
  if constexpr (T::kSeedsWithTime) {
    std::lock_guard hold(m.randomLock);
    flock::crandSeed(m.random, static_cast<uint32_t>(std::time(nullptr)));
  }
  m.emptySymbol = gensym("");
  return 0;
}

}  // namespace flockmax
