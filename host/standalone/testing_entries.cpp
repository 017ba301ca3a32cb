// MaxAPI's side of the test-only library: its doors into the matrices and the block limit.
#include "testing_entries.hpp"

#include <span>

#include "jitclass.hpp"
#include "matrix.hpp"
#include "memory.hpp"
#include "mop.hpp"
#include "standalone.hpp"

namespace {

using namespace flockhost::host;

Matrix* asMatrix(void* x) {
  return jitClassOf(x) == builtinClass(JitKind::matrix) ? static_cast<Matrix*>(x) : nullptr;
}

constexpr FlockTestingEntries kEntries = {
    [](const MatrixInfo& info, bool padded) -> void* { return newMatrixObject(&info, padded); },
    [](void* matrix, bool withoutData) {
      if (Matrix* m = asMatrix(matrix)) setWithoutData(m, withoutData);
    },
    [](size_t bytes) { return setMaxBlock(bytes); },
    [](void* const* items, size_t count) {
      return newListObject(std::span<void* const>(items, count));
    },
    [](void* matrix) {
      Matrix* m = asMatrix(matrix);
      return m ? matrixLock(m) : 0L;
    },
    [](std::string& text, void* matrix) {
      if (Matrix* m = asMatrix(matrix)) appendMatrix(text, m);
    },
};

}  // namespace

extern "C" const FlockTestingEntries* flockhost_testing_entries(void) {
  return &kEntries;
}
