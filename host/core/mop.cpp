// The matrix-operator adornment, its inputs and outputs, and the lists of matrices.
#include "mop.hpp"

#include <algorithm>

#include "backend.hpp"
#include "jitclass.hpp"
#include "matrix.hpp"
#include "support.hpp"

namespace flockhost::host {

namespace {

// Builds matrix-operator adornments, answers their messages and takes them down. newMop gives ios
// without matrices, and instantiateMop copies the settings of such a template and adds a matrix to
// each io. mopMethod leads from an adornment to one io or to a list, and ioMethod or listMethod
// from there to the matrices. Objects are tracked once built and untracked before deletion, and
// freeMop releases what a mop owns.
constexpr long kMaxIos = 32;  // inputs, and outputs, of one adornment

struct List {
  t_jit_object header{};  // o_host: the owning mop, if any
  std::vector<void*> items;
};

// Copies the pointers, not what they point to: an item is good only as long as its real owner
// keeps it.
List* makeList(std::span<void* const> items, void* owner) {
  auto* l = new List;
  l->header.o_class = builtinClass(JitKind::list);
  l->header.o_host = owner;
  l->items.assign(items.begin(), items.end());
  trackJitObject(l);
  return l;
}

Io* newIo(Mop* owner) {
  auto* io = new Io;
  io->header.o_class = builtinClass(JitKind::io);
  io->header.o_host = owner;
  trackJitObject(io);
  return io;
}

void freeIo(Io* io) {
  // Null in an io that came from newMop alone, since instantiateMop is what adds the matrix.
  if (io->matrix) freeMatrixObject(io->matrix);
  untrackJitObject(io);
  delete io;
}

// The first allowed type of an io (char when any is).
t_symbol* ioDefaultType(const Io* io) {
  return io->types.empty() ? _jit_sym_char : io->types.front();
}

// The list of an adornment's matrices, brought up to date.
void* matrixList(Mop* mop, std::vector<Io*>& ios, void*& list) {
  // Made on the first request and then kept in the mop, so later calls give the same list object.
  // Refilling it also changes what an earlier caller sees through its pointer.
  if (!list) list = makeList({}, mop);
  auto& items = static_cast<List*>(list)->items;
  items.clear();
  for (Io* io : ios) items.push_back(io->matrix);
  return list;
}

}  // namespace

void* newListObject(std::span<void* const> items) {
  return makeList(items, nullptr);
}

void freeList(void* list) {
  if (!list) return;
  untrackJitObject(list);
  delete static_cast<List*>(list);
}

void* listMethod(void* list, t_symbol* name, void* const* p) {
  const auto& items = static_cast<List*>(list)->items;
  if (name == _jit_sym_getindex) {
    // Counts from 0, unlike the numbers mopMethod takes: with two items, 0 and 1 give an item, -1
    // and 2 give null.
    const long i = asLong(p[0]);
    return i >= 0 && i < static_cast<long>(items.size()) ? items[static_cast<size_t>(i)] : nullptr;
  }
  // The size travels as a pointer-sized integer, so an empty list answers null, just as an unknown
  // name does.
  if (name == _jit_sym_getsize) return reinterpret_cast<void*>(static_cast<intptr_t>(items.size()));
  return nullptr;
}

bool ioAllows(const Io* io, t_symbol* type) {
  return io->types.empty() ||
         std::find(io->types.begin(), io->types.end(), type) != io->types.end();
}

// Gives the address of the io's own link field, so the caller can read or write it. FIELD stays
// untouched when the name is none of the three.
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

void* ioMethod(Io* io, t_symbol* name, void* const* p) {
  static t_symbol* const sGetmatrix = gensym("getmatrix");
  if (name == _jit_sym_types) {
    const long argc = asLong(p[0]);
    const auto* argv = static_cast<const t_atom*>(p[1]);
    // The new types replace the old. Arguments that are no symbol or have no element size are
    // skipped; if none is left, the empty list allows any type.
    io->types.clear();
    for (long i = 0; argv && i < argc; ++i) {
      if (argv[i].a_type == A_SYM && elementSize(argv[i].a_w.w_sym) != 0) {
        io->types.push_back(argv[i].a_w.w_sym);
      }
    }
    return asPointer(kJitErrNone);
  }
  if (name == sGetmatrix) return io->matrix;
  return nullptr;
}

Mop* newMop(long inputs, long outputs) {
  auto* mop = new Mop;
  mop->header.o_class = builtinClass(JitKind::mop);
  // Counts out of range are cut, not refused: -1 gives no inputs, 40 gives 32.
  for (long i = 0; i < std::clamp(inputs, 0L, kMaxIos); ++i) mop->inputs.push_back(newIo(mop));
  for (long i = 0; i < std::clamp(outputs, 0L, kMaxIos); ++i) mop->outputs.push_back(newIo(mop));
  trackJitObject(mop);
  return mop;
}

Mop* instantiateMop(const Mop& templ) {
  Mop* mop =
      newMop(static_cast<long>(templ.inputs.size()), static_cast<long>(templ.outputs.size()));
  mop->header.o_host = mop;  // owned by its wrapper: not for jit_object_free
  auto copyIos = [](const std::vector<Io*>& from, std::vector<Io*>& to, bool typed) {
    for (size_t i = 0; i < from.size(); ++i) {
      Io* io = to[i];
      io->types = from[i]->types;
      io->dimlink = from[i]->dimlink;
      io->typelink = from[i]->typelink;
      io->planelink = from[i]->planelink;
      // Comes after the types are copied, because the matrix starts with the first of them, or
      // with char when the template allows any.
      io->matrix = newIoMatrix(ioDefaultType(io), backend::initialMatrixDims(), io, typed);
    }
  };
  copyIos(templ.inputs, mop->inputs, false);
  copyIos(templ.outputs, mop->outputs, true);
  return mop;
}

void freeMop(Mop* mop) {
  if (!mop) return;
  for (Io* io : mop->inputs) freeIo(io);
  for (Io* io : mop->outputs) freeIo(io);
  // A list nobody asked for is still null, which freeList accepts. The items now point to freed
  // matrices, but freeList does not follow them.
  freeList(mop->inputList);
  freeList(mop->outputList);
  untrackJitObject(mop);
  delete mop;
}

void* mopMethod(Mop* mop, t_symbol* name, void* const* p) {
  // Numbers start at 1: with two ios, 1 gives ios[0], while 0 and 3 give null. p[0] is read only
  // once a name that carries a number has matched.
  const auto nth = [&](std::vector<Io*>& ios) -> void* {
    const long n = asLong(p[0]);
    return n >= 1 && n <= static_cast<long>(ios.size()) ? ios[static_cast<size_t>(n - 1)] : nullptr;
  };
  if (name == _jit_sym_getinput) return nth(mop->inputs);
  if (name == _jit_sym_getoutput) return nth(mop->outputs);
  if (name == _jit_sym_getinputlist) return matrixList(mop, mop->inputs, mop->inputList);
  if (name == _jit_sym_getoutputlist) return matrixList(mop, mop->outputs, mop->outputList);
  return nullptr;
}

}  // namespace flockhost::host
