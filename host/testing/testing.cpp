// The test hooks, over MaxAPI's doors for them (testing_entries.hpp) and the host-program API.
#include "flockhost/testing.hpp"

#include <algorithm>
#include <vector>

#include "flockhost/host.hpp"
#include "testing_entries.hpp"

namespace flockhost::testing {

namespace {

// MaxAPI is loaded before any test runs, and its table is a constant.
const FlockTestingEntries& doors() {
  static const FlockTestingEntries& entries = *flockhost_testing_entries();
  return entries;
}

}  // namespace

MatrixInfo matrixInfo(t_symbol* type, int32_t planes, std::initializer_list<int32_t> dims) {
  MatrixInfo info{};
  info.type = type;
  info.planecount = planes;
  // Sizes beyond the maximum are dropped, and the same clamped count bounds the copy below. {4, 3}
  // gives dimcount 2 with dim[0] = 4 and dim[1] = 3; later entries stay 0.
  info.dimcount = static_cast<int32_t>(std::min<size_t>(dims.size(), JIT_MATRIX_MAX_DIMCOUNT));
  std::copy_n(dims.begin(), info.dimcount, info.dim);
  return info;
}

void* newMatrix(const MatrixInfo& info) {
  return doors().newMatrix(info, false);
}

void* newPaddedMatrix(const MatrixInfo& info) {
  return doors().newMatrix(info, true);
}

void* newMatrixWithoutData(const MatrixInfo& info) {
  void* m = doors().newMatrix(info, false);
  // A refused info leaves m null, which this door ignores, so the caller gets the null.
  doors().setWithoutData(m, true);
  return m;
}

void setMatrixWithoutData(void* matrix, bool withoutData) {
  doors().setWithoutData(matrix, withoutData);
}

size_t setBlockLimit(size_t bytes) {
  return doors().setBlockLimit(bytes);
}

void* newList(std::initializer_list<void*> items) {
  // Gone when this returns, so the door must read the pointers during the call.
  const std::vector<void*> v(items);
  return doors().newList(v.data(), v.size());
}

long lockState(void* matrix) {
  return doors().lockState(matrix);
}

std::string describeMatrix(void* matrix) {
  std::string text;
  doors().appendMatrix(text, matrix);
  // Ends the last cell's line. For anything but a matrix the text stays empty, and so does the
  // result.
  if (!text.empty()) text += '\n';
  return text;
}

bool loadPlugin(const std::string& dir, const std::string& patchName, std::string* reason) {
  // The class found serves only as proof of loading; reason is handed on to the lookup.
  return host::findClass(patchName, dir, reason) != nullptr;
}

}  // namespace flockhost::testing
