// matrix_calc on matrices made to order.
#include "matrix_calc_input.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <vector>

#include "byte_reader.hpp"
#include "flockhost/host.hpp"
#include "flockhost/testing.hpp"
#include "jitapi.h"
#include "param_faces.hpp"
#include "script_input.hpp"

namespace flockfuzz {

namespace {

namespace ht = flockhost::testing;

// Turns a byte string into one plug-in object, some attribute settings and up to six matrix_calc
// calls, aborting when a call gives an unexpected error code or changes a lock state.
// runMatrixCalcInput loads the chosen plug-in and makes the object, then setAttributes and calls
// go on reading from the same ByteReader, so what a byte means depends on the bytes consumed
// before it. The Pool keeps the matrices and lists handed to the object; calls compares the
// matrices' lock states before and after. The block limit and the host run are set up first and
// undone last.
struct ClassChoice {
  const char* patchName;
  const char* jitClass;
  // Selects the attribute table and the usual list sizes: one input and two outputs for the render
  // object, none and one for the others.
  bool render;
};

constexpr ClassChoice kClasses[] = {{"jit.flock3d", "jit_flock3d", false},
                                    {"jit.flock2d", "jit_flock2d", false},
                                    {"kelp.jit.flockrender", "kelp_jit_flockrender", true}};

// A seed's bytes choose by position: matrix_seeds.py keeps copies of these tables, checked by
// the regression tests.
constexpr auto& kFlockAttrs = flockplugin::kMatrixAttributeNames;
constexpr const char* kRenderAttrs[] = {"scale", "normalize"};

// clang-format off
constexpr double kNumbers[] = {
    0.0, -0.0, 1.0, -1.0, 2.0, 3.0, 4.0, 5.0, 6.0, 7.0, 9.0, 12.0, 100.0, 0.5, 0.25, 1e-6, -5.0,
    1e300, -1e300, 2147483647.0, -2147483648.0, 4294967296.0, 1e19, -1e19, __builtin_inf(),
    -__builtin_inf(), __builtin_nan("")};
// clang-format on

// clang-format off
constexpr float kCellValues[] = {
    0.0f, -0.0f, 1.0f, -1.0f, 0.5f, 2.0f, 1e38f, -1e38f, 3.4e38f, 1e-45f, 0.2f, -0.25f,
    __builtin_inff(), -__builtin_inff(), __builtin_nanf("")};
// clang-format on

// FLOCKFUZZ_TRACE=1 in the environment prints what an input does, for reading a finding.
const bool kTrace = std::getenv("FLOCKFUZZ_TRACE") != nullptr;

void trace(const char* what, const t_atom* atoms, long count) {
  if (!kTrace) return;
  std::string line = what;
  for (long i = 0; i < count; ++i) {
    line += ' ';
    flockhost::host::appendAtom(line, atoms[i]);
  }
  std::fprintf(stderr, "%s\n", line.c_str());
}

// Cases 4 and 5 both land in the default, so the table of awkward numbers is the likeliest source.
// An exhausted reader takes case 0 and gives the integer -4, the low end of its range.
t_atom attrValue(ByteReader& r) {
  t_atom a{};
  switch (r.pick(6)) {
    case 0:
      atom_setlong(&a, r.range(-4, 40));
      break;
    case 1:
      atom_setlong(&a, r.word<int64_t>());
      break;
    case 2:
      atom_setfloat(&a, r.word<double>());
      break;
    case 3:
      atom_setsym(&a, gensym("x"));
      break;
    default:
      atom_setfloat(&a, r.pick(kNumbers));
      break;
  }
  return a;
}

void setAttributes(ByteReader& r, void* x, bool render) {
  const size_t n = r.pick(6);
  for (size_t i = 0; i < n; ++i) {
    const char* name = render ? r.pick(kRenderAttrs) : r.pick(kFlockAttrs);
    t_atom values[8];
    // Gives 0 to 7, so the eight slots of values are enough; 0 sets the attribute with an empty
    // argument list.
    const long count = static_cast<long>(r.pick(8));
    for (long k = 0; k < count; ++k) values[k] = attrValue(r);
    trace(name, values, count);
    jit_object_attr_set(x, gensym(name), count, values);
  }
  // The test for the render object comes first, so that no byte is spent on it. An exhausted
  // reader passes the second test and sends "reset".
  if (!render && r.pick(8) == 0) jit_object_method(x, gensym(r.pick(2) ? "init" : "reset"));
}

int32_t randomDim(ByteReader& r) {
  constexpr int32_t kDims[] = {0, 1, 2, 3, 4, 5, 7, 12, 13, -1, 100, 1000, 65536, 2147483647};
  return r.pick(3) == 0 ? static_cast<int32_t>(r.range(-2, 64)) : r.pick(kDims);
}

MatrixInfo randomInfo(ByteReader& r) {
  t_symbol* const types[] = {_jit_sym_float32, _jit_sym_float32, _jit_sym_float32,  _jit_sym_char,
                             _jit_sym_long,    _jit_sym_float64, gensym("float16"), nullptr};
  constexpr int32_t kDimCounts[] = {1, 2, 2, 2, 3, 0, -1, 32, 33};
  constexpr int32_t kPlanes[] = {1, 2, 3, 4, 5, 6, 9, 0, -1, 32, 33};
  MatrixInfo info{};
  info.type = r.pick(types);
  info.dimcount = r.pick(4) == 0 ? static_cast<int32_t>(r.range(-3, 40)) : r.pick(kDimCounts);
  // A drawn dimcount such as 33 or -1 stays in the info as it is; only the writes into dim are
  // held to the array's length.
  for (int i = 0; i < JIT_MATRIX_MAX_DIMCOUNT && i < info.dimcount; ++i) info.dim[i] = randomDim(r);
  info.planecount = r.pick(4) == 0 ? static_cast<int32_t>(r.range(-3, 40)) : r.pick(kPlanes);
  for (int i = 0; i < JIT_MATRIX_MAX_DIMCOUNT && i < info.dimcount; ++i) {
    info.dimstride[i] = r.pick(2) ? 0 : static_cast<int32_t>(r.range(-8, 4096));
  }
  return info;
}

// Cells of known values (NaN, infinities, huge ones) or raw bytes.
void fill(ByteReader& r, void* matrix) {
  MatrixInfo info{};
  jit_object_method(matrix, _jit_sym_getinfo, &info);
  auto* data = static_cast<char*>(jit_object_method(matrix, _jit_sym_getdata));
  // A matrix made without data stops here, before its info is used to size any write.
  if (!data) return;
  // The last dimension's stride times its extent: a stride of 64 over 5 rows gives 320 bytes, or
  // 80 floats.
  size_t bytes = static_cast<size_t>(info.dimstride[info.dimcount - 1]) *
                 static_cast<size_t>(info.dim[info.dimcount - 1]);
  const bool raw = r.pick(4) == 0;
  // Floats are written whatever the cell type. Filling stops when the input runs out, and the
  // cells after that point keep what they held.
  for (size_t at = 0; at + sizeof(float) <= bytes && !r.empty(); at += sizeof(float)) {
    const float v = raw ? r.word<float>() : r.pick(kCellValues);
    std::memcpy(data + at, &v, sizeof v);
  }
}

struct Pool {
  std::vector<void*> matrices;  // owned
  std::vector<void*> lists;     // owned

  // Lists go first, while the matrices they were made from still exist.
  ~Pool() {
    for (void* l : lists) jit_object_free(l);
    for (void* m : matrices) jit_object_free(m);
  }

  // Of ten choices, 0 gives null, 1 an earlier matrix, 2 one without data, 3 to 5 a padded one and
  // the rest an ordinary one. Choice 1 with an empty pool becomes a padded matrix.
  void* matrix(ByteReader& r) {
    const size_t choice = r.pick(10);
    if (choice == 0) return nullptr;
    // Reuse lets one matrix stand twice in a list, or in both the input and the output list.
    if (choice == 1 && !matrices.empty()) return matrices[r.pick(matrices.size())];
    const MatrixInfo info = randomInfo(r);
    void* m = choice == 2   ? ht::newMatrixWithoutData(info)
              : choice <= 5 ? ht::newPaddedMatrix(info)
                            : ht::newMatrix(info);
    if (!m) return nullptr;
    matrices.push_back(m);
    fill(r, m);
    if (kTrace) std::fprintf(stderr, "matrix %s\n", ht::describeMatrix(m).substr(0, 80).c_str());
    jit_object_method(m, _jit_sym_lock, static_cast<long>(r.range(-1, 2)));
    return m;
  }

  // A list of up to three matrices (null entries included), or no list at all.
  void* list(ByteReader& r, size_t usual) {
    const size_t n = r.pick(4) == 0 ? r.pick(5) : usual;
    // Only the values 0 to 3 go on to index m, which has three slots.
    if (n == 4) return nullptr;
    void* m[3] = {};
    for (size_t i = 0; i < n; ++i) m[i] = matrix(r);
    void* l = n == 0   ? ht::newList({})
              : n == 1 ? ht::newList({m[0]})
              : n == 2 ? ht::newList({m[0], m[1]})
                       : ht::newList({m[0], m[1], m[2]});
    lists.push_back(l);
    return l;
  }
};

[[noreturn]] void finding(const char* what) {
  std::fprintf(stderr, "fuzz finding: %s\n", what);
  std::abort();
}

// Every matrix of the list keeps its lock state across a call.
std::vector<long> lockStates(const Pool& pool) {
  std::vector<long> states;
  for (void* m : pool.matrices) states.push_back(ht::lockState(m));
  return states;
}

void calls(ByteReader& r, void* x, const ClassChoice& cls, Pool& pool) {
  const size_t n = 1 + r.pick(6);
  for (size_t i = 0; i < n && !r.empty(); ++i) {
    if (!cls.render && r.pick(3) == 0) setAttributes(r, x, false);
    void* inputs = pool.list(r, cls.render ? 1 : 0);
    void* outputs = pool.list(r, cls.render ? 2 : 1);
    // Taken after both lists are built, because building them adds matrices to the pool and sets
    // locks; an earlier snapshot would differ without the call's doing.
    const std::vector<long> before = lockStates(pool);
    if (kTrace) std::fprintf(stderr, "matrix_calc\n");
    const t_jit_err err = jit_err_of(jit_object_method(x, _jit_sym_matrix_calc, inputs, outputs));
    if (err != kJitErrNone && err != kJitErrInvalidPtr && err != kJitErrInvalidOutput &&
        err != kJitErrInvalidInput) {
      finding("matrix_calc gave an unknown error code");
    }
    if (lockStates(pool) != before) finding("matrix_calc left a matrix in another lock state");
  }
}

}  // namespace

void runMatrixCalcInput(std::span<const uint8_t> input, const std::string& pluginDir) {
  std::ostream discard(nullptr);
  flockhost::host::beginRun(discard, 1);
  const size_t hostLimit = ht::setBlockLimit(kFuzzBlockLimit);
  ByteReader r(input);
  const ClassChoice& cls = r.pick(kClasses);
  std::string reason;
  if (!ht::loadPlugin(pluginDir, cls.patchName, &reason)) {
    // Without its plug-in a run would test nothing, so a failed load stops the process.
    std::fprintf(stderr, "fuzz: %s\n", reason.c_str());
    std::abort();
  }
  if (void* x = jit_object_new(gensym(cls.jitClass))) {
    setAttributes(r, x, cls.render);
    {
      // The inner block ends the pool's life, and with it the lists and matrices, before the
      // object itself is freed.
      Pool pool;
      calls(r, x, cls, pool);
    }
    jit_object_free(x);
  }
  ht::setBlockLimit(hostLimit);
  flockhost::host::endRun();
}

}  // namespace flockfuzz
