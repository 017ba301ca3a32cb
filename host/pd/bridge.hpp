// The seam between the two halves of the Pd host. pd_side.cpp sees only Pd's m_pd.h,
// pd_host.cpp only the objects' host API and the shared core: their types share names (t_atom,
// t_symbol, t_object, gensym, outlet_new, ...), so nothing here uses either's types.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "limits.hpp"   // the plane limit, which both halves check
#include "workers.hpp"  // the worker pool, which Pd's side holds for every external

namespace flockpd {

// An atom on its way between Pd and the host: Pd's atoms hold 32-bit floats and symbols.
struct Atom {
  enum Kind : int { kFloat, kSymbol, kOther };
  Kind kind;
  float f;
  const char* s;  // kSymbol: the symbol's name
};

// A message's atoms converted from one side's kind to the other's: on the stack for short
// messages, so that a message in or out allocates nothing.
template <class From, class To, size_t N = 32>
class Converted {
 public:
  template <class Fn>
  Converted(long argc, const From* argv, Fn convert) {
    const size_t n = argc > 0 && argv ? static_cast<size_t>(argc) : 0;
    data_ = n <= N ? inline_ : (heap_.resize(n), heap_.data());
    for (size_t i = 0; i < n; ++i) convert(argv[i], data_[i]);
    count_ = static_cast<int>(n);
  }
  Converted(const Converted&) = delete;  // data_ may point into this very object
  Converted& operator=(const Converted&) = delete;
  int count() const { return count_; }
  To* data() { return data_; }

 private:
  To inline_[N];
  std::vector<To> heap_;
  To* data_;
  int count_;
};

// ---- The host's side (pd_host.cpp), called by Pd's side -------------------------------------

// A new object of the external's class made from the box's arguments: its record, or null
// when creation failed (the reason is on the console). BOX is Pd's object for it.
void* hostConstruct(void* box, int argc, const Atom* argv);
int hostOutletCount(const void* record);
// Pd deletes the box: the object's destructor, then its record is released.
void hostDestroy(void* record);
// A message in the box's inlet (every one but those Pd's side handles itself).
void hostMessage(void* record, const char* selector, int argc, const Atom* argv);
// A matrix arriving in the form of a Pd message or of arrays: ROWS cells of COLS planes go
// to the matrix input (COLS at most kMaxPlanes); gives the float32 values to fill, row after
// row, or null (it has printed why). hostMatrixArrived then runs the object on it.
float* hostMatrixIn(void* record, int rows, int cols);
void hostMatrixArrived(void* record);
bool hostHasMatrixInput(const void* record);
int hostMatrixOutputs(const void* record);
const char* hostClassName();

// ---- Pd's side (pd_side.cpp), called by the host ------------------------------------------

// Registers the external's class under NAME with Pd.
void pdRegisterClass(const char* name);
// BOX's record is gone (the object freed itself): the box stays, inert.
void pdDetach(void* box);
// The console: TEXT as an error of BOX (null: of no object) / as a post.
void pdError(const void* box, const char* text);
void pdPost(const char* text);
// Pd's memory.
void* pdAlloc(size_t size);  // zeroed
void* pdResize(void* p, size_t oldSize, size_t newSize);
void pdFree(void* p, size_t size);
// Outlet INDEX of BOX (0 leftmost).
void pdOutletBang(void* box, int index);
void pdOutletList(void* box, int index, int argc, const Atom* argv);
void pdOutletAnything(void* box, int index, const char* selector, int argc, const Atom* argv);
// A matrix leaving outlet INDEX: ROWS rows of COLS values, each cell PLANES of them, in the
// box's chosen forms (a `matrix` message, and/or a Pd array per plane).
void pdOutletMatrix(void* box, int index, int rows, int cols, int planes, const float* values);
// The host generator's state, one for every external of this Pd process.
std::atomic<uint32_t>& pdSharedRandom();
// The worker pool of every external of this Pd process, which the receive name `flockobjects`
// sets (`threads N`): made, and bound to that name, by the first external loaded.
const flockhost::host::WorkerService& pdSharedWorkers();

}  // namespace flockpd
