// Test hooks: matrices and lists made to order, and a look inside a matrix.
#include "flockhost/testing.hpp"

#include <algorithm>
#include <vector>

#include "jitter.hpp"
#include "matrix.hpp"
#include "memory.hpp"
#include "standalone.hpp"

namespace flockhost::testing {

using namespace flockhost::host;

MatrixInfo matrixInfo(t_symbol* type, int32_t planes, std::initializer_list<int32_t> dims) {
  MatrixInfo info{};
  info.type = type;
  info.planecount = planes;
  info.dimcount = static_cast<int32_t>(std::min<size_t>(dims.size(), JIT_MATRIX_MAX_DIMCOUNT));
  std::copy_n(dims.begin(), info.dimcount, info.dim);
  return info;
}

void* newMatrix(const MatrixInfo& info) {
  return newMatrixObject(&info);
}

void* newPaddedMatrix(const MatrixInfo& info) {
  return newMatrixObject(&info, true);
}

void* newMatrixWithoutData(const MatrixInfo& info) {
  Matrix* m = newMatrixObject(&info);
  if (m) setWithoutData(m, true);
  return m;
}

void setMatrixWithoutData(void* matrix, bool withoutData) {
  if (jitClassOf(matrix) == builtinClass(JitKind::matrix)) {
    setWithoutData(static_cast<Matrix*>(matrix), withoutData);
  }
}

size_t setBlockLimit(size_t bytes) {
  return setMaxBlock(bytes);
}

void* newList(std::initializer_list<void*> items) {
  const std::vector<void*> v(items);
  return newListObject(v);
}

long lockState(void* matrix) {
  return jitClassOf(matrix) == builtinClass(JitKind::matrix)
             ? matrixLock(static_cast<Matrix*>(matrix))
             : 0;
}

std::string describeMatrix(void* matrix) {
  if (jitClassOf(matrix) != builtinClass(JitKind::matrix)) return {};
  std::string text;
  appendMatrix(text, static_cast<Matrix*>(matrix));
  text += '\n';
  return text;
}

bool loadPlugin(const std::string& dir, const std::string& patchName, std::string* reason) {
  return findClass(patchName, dir, reason) != nullptr;
}

}  // namespace flockhost::testing
