// The objects' host API over Pd, host half: instances and outlets of the external's one class,
// atoms to and from Pd's, matrices in Pd's `matrix` form. Every rule of dispatch, attributes,
// matrices and the max_jit entries is the shared core's; this file adds only what is Pd's.
#include <algorithm>
#include <string>
#include <vector>

#include "atoms.hpp"
#include "backend.hpp"
#include "bridge.hpp"
#include "classes.hpp"
#include "console.hpp"
#include "limits.hpp"
#include "matrix.hpp"
#include "max_jit.hpp"
#include "records.hpp"

namespace flockhost::host {
namespace {

struct PdInstance;

struct PdOutlet {
  PdInstance* owner;
};

struct PdInstance {
  void* box = nullptr;              // null: a record made outside a box's creation
  std::vector<PdOutlet*> outlets;   // index 0 is the leftmost
  std::vector<float> matrixValues;  // reused by every matrix sent
  bool sendingMatrix = false;
};

MaxClass* gClass = nullptr;

PdInstance* pdInstanceOf(const void* record) {
  return isLiveRecord(record)
             ? static_cast<PdInstance*>(static_cast<const t_object*>(record)->o_host)
             : nullptr;
}

void destroyRecord(t_object* x) {
  MaxClass* cls = maxClassOf(x);
  if (!cls) return;
  destructObject(*cls, x);
  releaseRecord(x);
}

// Pd's atoms, as the bridge carries them, as the host's: every number a float (Pd has no
// other), symbols by name.
void fromBridge(const flockpd::Atom& a, t_atom& out) {
  if (a.kind == flockpd::Atom::kFloat) {
    out = atomFloat(static_cast<double>(a.f));
  } else if (a.kind == flockpd::Atom::kSymbol) {
    out = atomSym(gensym(a.s));
  } else {
    out = t_atom{};  // a pointer: not a number, not a symbol
  }
}

// The host's atoms as the bridge carries them to Pd: numbers become Pd's 32-bit floats.
void toBridge(const t_atom& a, flockpd::Atom& out) {
  if (isNumber(a)) {
    out = {flockpd::Atom::kFloat, static_cast<float>(jit_atom_getfloat(&a)), nullptr};
  } else {
    out = {flockpd::Atom::kSymbol, 0.0f,
           a.a_type == A_SYM && a.a_w.w_sym ? a.a_w.w_sym->s_name : ""};
  }
}

using HostAtoms = flockpd::Converted<flockpd::Atom, t_atom>;
using PdAtoms = flockpd::Converted<t_atom, flockpd::Atom>;

// Where an outlet handle leads: its box and its index, or {null, -1}.
std::pair<void*, int> target(void* outlet) {
  auto* o = static_cast<PdOutlet*>(outlet);
  if (!o || !o->owner->box) return {nullptr, -1};
  const auto& all = o->owner->outlets;
  const auto it = std::find(all.begin(), all.end(), o);
  return {o->owner->box, static_cast<int>(it - all.begin())};
}

}  // namespace
}  // namespace flockhost::host

// ---- The shared core's backend ---------------------------------------------------------------

namespace flockhost::backend {

using namespace flockhost::host;

void consoleError(std::string_view text, const void* record) {
  const PdInstance* inst = record ? pdInstanceOf(record) : nullptr;
  flockpd::pdError(inst ? inst->box : nullptr, std::string(text).c_str());
}

void consolePost(std::string_view text) {
  flockpd::pdPost(std::string(text).c_str());
}

// Pd calls its objects on its one message thread (under Pd's lock with -callback).
bool onMainThread() {
  return true;
}
void queueForMainThread(const void* /*owner*/, std::function<void()> fn) {
  fn();
}
void dropQueued(const void* /*owner: nothing waits*/) {}

// Pd's allocator takes the size back on release and resize: each block keeps it in front.
namespace {
constexpr size_t kBlockHeader = 16;  // keeps the data 16-byte aligned
size_t& blockSize(void* base) {
  return *static_cast<size_t*>(base);
}
}  // namespace

void* rawAlloc(size_t size, bool /*zeroed: Pd's blocks always are*/) {
  if (size > SIZE_MAX - kBlockHeader) return nullptr;
  void* base = flockpd::pdAlloc(size + kBlockHeader);
  if (!base) return nullptr;
  blockSize(base) = size;
  return static_cast<char*>(base) + kBlockHeader;
}

void* rawResize(void* p, size_t size) {
  if (size > SIZE_MAX - kBlockHeader) return nullptr;
  void* base = static_cast<char*>(p) - kBlockHeader;
  const size_t old = blockSize(base);
  void* moved = flockpd::pdResize(base, old + kBlockHeader, size + kBlockHeader);
  if (!moved) return nullptr;
  blockSize(moved) = size;
  return static_cast<char*>(moved) + kBlockHeader;
}

void rawFree(void* p) {
  void* base = static_cast<char*>(p) - kBlockHeader;
  flockpd::pdFree(base, blockSize(base) + kBlockHeader);
}

std::atomic<uint32_t>& randomState() {
  return flockpd::pdSharedRandom();
}

const WorkerService& workerPool() {
  return flockpd::pdSharedWorkers();
}

// Pd's matrices are `matrix ROWS COLS`: a row per index of the last dimension, the other
// dimensions' cells and their planes along it. A flock matrix starts one-dimensional, so its
// rows are its boids; the render object's outputs are 4 x N, so theirs are too.
int32_t initialMatrixDims() {
  return 1;
}

void sendMatrix(void* outlet, const Matrix* m) {
  auto [box, index] = target(outlet);
  const char* data = m ? static_cast<const char*>(matrixData(m)) : nullptr;
  if (!box || !data) return;
  PdInstance* inst = static_cast<PdOutlet*>(outlet)->owner;
  const MatrixInfo& info = matrixInfoOf(m);
  size_t cells = 1;
  for (int i = 0; i < info.dimcount; ++i) cells *= static_cast<size_t>(std::max(info.dim[i], 0));
  const int rows = std::max(info.dim[info.dimcount - 1], 0);
  const auto planes = static_cast<size_t>(info.planecount);
  // A matrix sent while the last one is still on its way (a cord back into this object)
  // takes a buffer of its own.
  std::vector<float> nested;
  std::vector<float>& values = inst->sendingMatrix ? nested : inst->matrixValues;
  values.resize(cells * planes);
  const size_t elem = elementSize(info.type);
  float* out = values.data();
  forEachCell(info, data, [&](const char* cell, const int32_t*) {
    for (size_t p = 0; p < planes; ++p) {
      *out++ =
          readElement(info.type, cell + p * elem, [](auto v) { return static_cast<float>(v); });
    }
  });
  const int cols = rows > 0 ? static_cast<int>(values.size() / static_cast<size_t>(rows)) : 0;
  const bool was = inst->sendingMatrix;
  inst->sendingMatrix = true;
  flockpd::pdOutletMatrix(box, index, rows, cols, static_cast<int>(planes), values.data());
  inst->sendingMatrix = was;
}

void setInlets(t_object* record, long count) {
  if (count > 1) {
    printError(gClass->name + ": only one matrix inlet in Pd", record);
  }
}

// Pd makes no classes of its own for the core.
size_t ownClassRecordSize(const t_class* /*c*/) {
  return 0;
}

// The frame's context is the box being created.
void* newInstance(t_object* /*x*/, const void* context) {
  auto* inst = new PdInstance;
  inst->box = const_cast<void*>(context);
  return inst;
}

void releaseInstance(t_object* x) {
  auto* inst = static_cast<PdInstance*>(x->o_host);
  for (PdOutlet* o : inst->outlets) delete o;
  delete inst;
}

}  // namespace flockhost::backend

// ---- The host API's objects and outlets ------------------------------------------------------

using namespace flockhost::host;

extern "C" {

void freeobject(t_object* x) {
  PdInstance* inst = pdInstanceOf(x);
  if (!inst) return;
  if (inst->box && !isConstructing(x)) flockpd::pdDetach(inst->box);
  destroyRecord(x);
}

void* outlet_new(void* x, const char* /*type*/) {
  PdInstance* inst = pdInstanceOf(x);
  if (!inst) return nullptr;
  auto* o = new PdOutlet{inst};
  inst->outlets.insert(inst->outlets.begin(), o);
  return o;
}

void* outlet_bang(void* outlet) {
  auto [box, index] = target(outlet);
  if (box) flockpd::pdOutletBang(box, index);
  return nullptr;
}

void* outlet_list(void* outlet, t_symbol* /*selector*/, short argc, t_atom* argv) {
  auto [box, index] = target(outlet);
  if (!box) return nullptr;
  PdAtoms atoms(argc, argv, toBridge);
  flockpd::pdOutletList(box, index, atoms.count(), atoms.data());
  return nullptr;
}

void* outlet_anything(void* outlet, t_symbol* selector, short argc, t_atom* argv) {
  auto [box, index] = target(outlet);
  if (!box) return nullptr;
  PdAtoms atoms(argc, argv, toBridge);
  flockpd::pdOutletAnything(box, index, selector ? selector->s_name : "", atoms.count(),
                            atoms.data());
  return nullptr;
}

// Pd's setup function of the external (generated per external) hands over its name and the
// plug-in's entry point.
void flockpd_setup(const char* name, int (*entry)(void)) {
  beginPluginLoad(name);
  const int status = entry();
  MaxClass* cls = endPluginLoad();
  if (status != 0 || !cls) {
    printError(std::string(name) + ": could not set up the class");
    return;
  }
  gClass = cls;
  flockpd::pdRegisterClass(name);
}

}  // extern "C"

// ---- Pd's side calls in -----------------------------------------------------------------------

namespace flockpd {

void* hostConstruct(void* box, int argc, const Atom* argv) {
  if (!gClass) return nullptr;
  HostAtoms atoms(argc, argv, fromBridge);
  return constructInFrame(gClass, box, gClass->name,
                          [&] { return constructObject(*gClass, atoms.count(), atoms.data()); });
}

int hostOutletCount(const void* record) {
  const PdInstance* inst = pdInstanceOf(record);
  return inst ? static_cast<int>(inst->outlets.size()) : 0;
}

void hostDestroy(void* record) {
  destroyRecord(static_cast<t_object*>(record));
}

void hostMessage(void* record, const char* selector, int argc, const Atom* argv) {
  MaxClass* cls = maxClassOf(record);
  if (!cls) return;
  HostAtoms atoms(argc, argv, fromBridge);
  receiveMessage(*cls, static_cast<t_object*>(record), 0, gensym(selector), atoms.count(),
                 atoms.data());
}

bool hostHasMatrixInput(const void* record) {
  return matrixInput(static_cast<t_object*>(const_cast<void*>(record)), 0) != nullptr;
}

int hostMatrixOutputs(const void* record) {
  return static_cast<int>(matrixOutputCount(static_cast<const t_object*>(record)));
}

float* hostMatrixIn(void* record, int rows, int cols) {
  Matrix* m = matrixInput(static_cast<t_object*>(record), 0);
  if (!m) return nullptr;
  if (rows < 0 || cols < 1 || cols > kMaxPlanes) {
    printError(gClass->name + ": a matrix needs 1 to " + std::to_string(kMaxPlanes) + " columns",
               record);
    return nullptr;
  }
  MatrixInfo info{};
  info.type = _jit_sym_float32;
  info.dimcount = 1;
  info.dim[0] = rows;
  info.planecount = cols;
  if (matrixSetInfo(m, info) != kJitErrNone || (!matrixData(m) && rows > 0)) {
    printError(gClass->name + ": could not allocate a matrix of " + std::to_string(rows) + " rows",
               record);
    return nullptr;
  }
  return static_cast<float*>(matrixData(m));
}

void hostMatrixArrived(void* record) {
  matrixArrived(static_cast<t_object*>(record), 0);
}

const char* hostClassName() {
  return gClass ? gClass->name.c_str() : "";
}

}  // namespace flockpd
