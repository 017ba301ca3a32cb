// A Jitter test object under the host's standard matrix handling: one matrix input, two
// outputs. Output 1 (float32 or float64 only) gets the input's first plane times `gain`;
// output 2 counts the cells. matrix_calc asks for a char output 1, which its types refuse.
#include <cstddef>
#include <cstring>

#include "jitapi.h"
#include "max_wrapper.hpp"

namespace {

// Multiplies a row of input values by gain into the first output and writes each cell's index into
// the second. main declares one input and two outputs, limits the types of the first output and
// binds gain to this record by offset, so a calculation uses the value last written. matrixCalc
// proposes a format for both outputs, reads back what took effect, then walks the row with
// readPlane0 fetching each value.
struct JitProbePass {
  t_jit_object ob;
  double gain;
};

void* gClass = nullptr;

// Widens each type to double, which holds every char and 32-bit integer exactly, so the caller
// needs one multiplication only. A type that matches none of the three tests is read as float64.
double readPlane0(const char* cell, t_symbol* type) {
  // The cast keeps a byte of 200 at 200; where plain char is signed it would read as -56.
  if (type == _jit_sym_char) return static_cast<unsigned char>(*cell);
  if (type == _jit_sym_long) {
    int32_t v;
    std::memcpy(&v, cell, sizeof v);
    return v;
  }
  if (type == _jit_sym_float32) {
    float v;
    std::memcpy(&v, cell, sizeof v);
    return v;
  }
  double v;
  std::memcpy(&v, cell, sizeof v);
  return v;
}

t_jit_err matrixCalc(void* self, void* inputs, void* outputs) {
  auto* x = static_cast<JitProbePass*>(self);
  void* in = jit_object_method(inputs, _jit_sym_getindex, 0);
  void* out1 = jit_object_method(outputs, _jit_sym_getindex, 0);
  void* out2 = jit_object_method(outputs, _jit_sym_getindex, 1);
  if (!x || !in || !out1 || !out2) return kJitErrInvalidPtr;
  MatrixInfo inInfo, info1, info2;
  jit_object_method(in, _jit_sym_getinfo, &inInfo);
  jit_object_method(out1, _jit_sym_getinfo, &info1);
  info1.type = _jit_sym_char;  // refused by the output's types: it stays as it is
  info1.planecount = 1;
  jit_object_method(out1, _jit_sym_setinfo, &info1);
  // This read-back matters: the type found here, not the char asked for, decides how the loop
  // writes cell1.
  jit_object_method(out1, _jit_sym_getinfo, &info1);
  jit_object_method(out2, _jit_sym_getinfo, &info2);
  info2.type = _jit_sym_long;
  info2.planecount = 1;
  jit_object_method(out2, _jit_sym_setinfo, &info2);
  jit_object_method(out2, _jit_sym_getinfo, &info2);
  const auto* src = static_cast<const char*>(jit_object_method(in, _jit_sym_getdata));
  auto* dst1 = static_cast<char*>(jit_object_method(out1, _jit_sym_getdata));
  auto* dst2 = static_cast<char*>(jit_object_method(out2, _jit_sym_getdata));
  // Separate codes tell a missing input from a missing output.
  if (!src) return kJitErrInvalidInput;
  if (!dst1 || !dst2) return kJitErrInvalidOutput;
  // Only one-dimensional walks: the rows of more dimensions are the test's business.
  const int32_t n = std::min({inInfo.dim[0], info1.dim[0], info2.dim[0]});
  // n is the smallest of the three first dimensions, so no row is overrun: sizes 10, 8 and 12 walk
  // 8 cells.
  for (int32_t i = 0; i < n; ++i) {
    const double v =
        readPlane0(src + static_cast<size_t>(i) * inInfo.dimstride[0], inInfo.type) * x->gain;
    // The stride covers a whole cell in bytes, so further planes are stepped over.
    char* cell1 = dst1 + static_cast<size_t>(i) * info1.dimstride[0];
    // The types list set in main leaves float32 or float64, so the other branch writes a double.
    if (info1.type == _jit_sym_float32) {
      const float f = static_cast<float>(v);
      std::memcpy(cell1, &f, sizeof f);
    } else {
      std::memcpy(cell1, &v, sizeof v);
    }
    const int32_t count = i;
    std::memcpy(dst2 + static_cast<size_t>(i) * info2.dimstride[0], &count, sizeof count);
  }
  return kJitErrNone;
}

void* construct() {
  auto* x = static_cast<JitProbePass*>(jit_object_alloc(gClass));
  // A gain of 1 passes values through unscaled until a patch sets another.
  if (x) x->gain = 1.0;
  return x;
}

void destroy(void*) {}

constexpr flockplugin::WrapperSpec kSpec{"jit_probepass", "jit.probepass: could not allocate object",
                                     0};
using PassWrapper = flockplugin::Wrapper<kSpec>;

}  // namespace

extern "C" PLUGIN_EXPORT int main() {
  gClass = jit_class_new("jit_probepass", max_constructor<&construct>(), max_method<&destroy>(),
                         sizeof(JitProbePass), 0);
  void* mop = jit_object_new(_jit_sym_jit_mop, 1, 2);
  t_atom types[2];
  jit_atom_setsym(&types[0], _jit_sym_float32);
  jit_atom_setsym(&types[1], _jit_sym_float64);
  // Restricts the first output to these two types, which the char request in matrixCalc runs into.
  // The second output gets no list, so it can be asked for long.
  jit_object_method(jit_object_method(mop, _jit_sym_getoutput, 1), _jit_sym_types, 2, types);
  jit_class_addadornment(gClass, mop);
  jit_class_addmethod(gClass, max_method<&matrixCalc>(), "matrix_calc", A_CANT, 0);
  void* gain =
      jit_object_new(_jit_sym_jit_attr_offset, "gain", _jit_sym_float64, JIT_ATTR_FLAGS_DEFAULT,
                     nullptr, nullptr, static_cast<long>(offsetof(JitProbePass, gain)));
  jit_class_addattr(gClass, gain);
  jit_class_register(gClass);
  return PassWrapper::setupMaxClass();
}
