// A Jitter test object with an attribute of every kind and both method types. Each output
// request writes a matrix of the shape its attributes ask for: cell values count up, plane
// after plane, so the printed matrix shows the host's memory order and strides.
#include <cstddef>
#include <cstring>

#include "jitapi.h"
#include "max_wrapper.hpp"

namespace {

// Fills one output matrix with a running count, in a shape taken from attributes a patch can
// change. main binds the attributes to this record by byte offset, so most reads and writes go
// straight to the fields; planes and custom go through the setters and getter given for them.
// matrixCalc applies the type, plane and size fields to the output at each calculation, then lets
// writeValue fill it. gClass must be set before construct or the two add helpers use it, and the
// Max wrapper class is set up last.
struct JitProbe {
  t_jit_object ob;
  char c;
  int32_t l;
  float f32;
  double f64;
  double f64s[4];
  // Live length of f64s, kept by the array attribute. construct sets it to 2, so two of the four
  // slots hold values at first.
  int32_t f64sCount;
  float f32s[2];
  int32_t f32sCount;
  int32_t planes;   // custom setter: clamped into 1..4
  int32_t dims[3];  // the output's sizes
  // How many entries of dims count; matrixCalc uses it as the output's dimcount.
  int32_t dimsCount;
  int32_t type;         // 0 char, 1 long, 2 float32, 3 float64
  int32_t fail;         // nonzero: matrix_calc fails with INVO
  double custom;        // custom setter and getter
  int32_t customCount;  // how many values the last custom write gave
};

void* gClass = nullptr;

// A write without values keeps the old count. The clamp runs on the wide integer before the
// narrowing cast, so a huge value becomes 4 instead of wrapping: 0 gives 1, 9 gives 4. The lower
// bound also keeps matrixCalc from asking for zero planes, a number it later divides by.
t_jit_err setPlanes(void* self, void*, long argc, t_atom* argv) {
  auto* x = static_cast<JitProbe*>(self);
  if (argc < 1) return kJitErrNone;
  const t_atom_long v = jit_atom_getlong(argv);
  x->planes = static_cast<int32_t>(v < 1 ? 1 : v > 4 ? 4 : v);
  return kJitErrNone;
}

// The count is stored even for an empty write, which leaves the value alone. Writing 2.5 1 1
// stores 2.5 and 3, and getCustom then answers 5.0 and 3.
t_jit_err setCustom(void* self, void*, long argc, t_atom* argv) {
  auto* x = static_cast<JitProbe*>(self);
  x->customCount = static_cast<int32_t>(argc);
  if (argc > 0) x->custom = jit_atom_getfloat(argv);
  return kJitErrNone;
}

// Reads back as two values: the stored value doubled, and the count of the last write.
t_jit_err getCustom(void* self, void*, long* argc, t_atom** argv) {
  auto* x = static_cast<JitProbe*>(self);
  // On entry *argc is the room the caller provides in *argv, on return the number of atoms
  // written. Nothing is allocated here, so less room than two atoms is refused before any write.
  if (*argc < 2) return kJitErrInvalidPtr;
  jit_atom_setfloat(&(*argv)[0], x->custom * 2.0);
  jit_atom_setlong(&(*argv)[1], x->customCount);
  *argc = 2;
  return kJitErrNone;
}

t_jit_err poke(void* self, t_symbol* s, long argc, t_atom* argv) {
  auto* x = static_cast<JitProbe*>(self);
  post("jit.probe: %s with %ld atoms, first %g, on the %s thread", s->s_name, argc,
       argc > 0 ? jit_atom_getfloat(argv) : 0.0, systhread_ismainthread() ? "main" : "other");
  // Leaves a trace a patch can read back: l starts at 5, so two pokes make it 7.
  x->l += 1;
  return kJitErrNone;
}

// Three draws of the host generator, on the console.
t_jit_err rand3(void*, t_symbol*, long, t_atom*) {
  // Each declarator finishes before the next begins, so a, b and c are in draw order. Calls placed
  // directly in the post arguments would have no fixed order.
  const uint32_t a = jit_rand(), b = jit_rand(), c = jit_rand();
  post("jit.probe: rand %u %u %u", a, b, c);
  return kJitErrNone;
}

// The type attribute has no setter to limit it, so a number outside 1 to 3 can arrive here and
// gives char.
t_symbol* typeSymbol(int32_t t) {
  switch (t) {
    case 1:
      return _jit_sym_long;
    case 2:
      return _jit_sym_float32;
    case 3:
      return _jit_sym_float64;
    default:
      return _jit_sym_char;
  }
}

// Value n of the walk: n itself for the integer types, (n + 1) times f32 in single precision,
// n plus f64 in double.
void writeValue(const JitProbe* x, char* p, t_symbol* type, long n) {
  if (type == _jit_sym_char) {
    *p = static_cast<char>(n);
  } else if (type == _jit_sym_long) {
    // Values are copied bytewise because the cell is only a char pointer, which promises no
    // alignment for a wider type.
    const auto v = static_cast<int32_t>(n);
    std::memcpy(p, &v, sizeof v);
  } else if (type == _jit_sym_float32) {
    // Counting from n + 1 makes the first value f32 itself rather than zero.
    const float v = static_cast<float>(n + 1) * x->f32;
    std::memcpy(p, &v, sizeof v);
  } else {
    const double v = static_cast<double>(n) + x->f64;
    std::memcpy(p, &v, sizeof v);
  }
}

// Works in a fixed order: refuse early, lock, set the format, read it back, fill, restore the
// lock. The early returns come before the lock, so they have nothing to undo.
t_jit_err matrixCalc(void* self, void*, void* outputs) {
  auto* x = static_cast<JitProbe*>(self);
  void* out = jit_object_method(outputs, _jit_sym_getindex, 0);
  if (!x || !out) return kJitErrInvalidPtr;
  if (x->fail) return kJitErrInvalidOutput;
  // Locking answers with the earlier lock state, which is handed back at the end instead of a
  // plain unlock, so a lock already held stays held.
  const long saved = reinterpret_cast<intptr_t>(jit_object_method(out, _jit_sym_lock, 1));
  MatrixInfo info;
  jit_object_method(out, _jit_sym_getinfo, &info);
  info.type = typeSymbol(x->type);
  info.planecount = x->planes;
  info.dimcount = x->dimsCount;
  for (int i = 0; i < x->dimsCount; ++i) info.dim[i] = x->dims[i];
  jit_object_method(out, _jit_sym_setinfo, &info);
  // Reads back the format in force, with the strides that belong to it. The walk below uses these
  // numbers, not the requested ones.
  jit_object_method(out, _jit_sym_getinfo, &info);
  auto* data = static_cast<char*>(jit_object_method(out, _jit_sym_getdata));
  t_jit_err err = kJitErrInvalidOutput;
  if (data) {
    // Missing dimensions count as size 1, so the same three loops serve matrices of one, two or
    // three dimensions.
    const int32_t d1 = info.dimcount > 1 ? info.dim[1] : 1;
    const int32_t d2 = info.dimcount > 2 ? info.dim[2] : 1;
    // Bytes per value: a cell of four float32 planes has a stride of 16, and 16 / 4 gives 4.
    const size_t elem = static_cast<size_t>(info.dimstride[0] / info.planecount);
    long n = 0;
    for (int32_t k = 0; k < d2; ++k) {
      for (int32_t j = 0; j < d1; ++j) {
        for (int32_t i = 0; i < info.dim[0]; ++i) {
          // Strides are in bytes and a row may be padded. With one float32 plane, 3 by 2 cells and
          // a row stride of 16, cell (2, 1) lies at 2 * 4 + 16 = 24 and gets n = 5.
          char* cell = data + static_cast<size_t>(i) * static_cast<size_t>(info.dimstride[0]) +
                       static_cast<size_t>(j) *
                           static_cast<size_t>(info.dimcount > 1 ? info.dimstride[1] : 0) +
                       static_cast<size_t>(k) *
                           static_cast<size_t>(info.dimcount > 2 ? info.dimstride[2] : 0);
          for (int32_t p = 0; p < info.planecount; ++p)
            writeValue(x, cell + p * elem, info.type, n++);
        }
      }
    }
    err = kJitErrNone;
  }
  jit_object_method(out, _jit_sym_lock, saved);
  return err;
}

void* construct() {
  auto* x = static_cast<JitProbe*>(jit_object_alloc(gClass));
  if (!x) return nullptr;
  x->c = 7;
  x->l = 5;
  x->f32 = 0.1f;
  x->f64 = 0.1;
  x->f64s[0] = 1.0;
  x->f64s[1] = 2.0;
  x->f64sCount = 2;
  x->planes = 1;
  x->dims[0] = 3;
  x->dims[1] = 2;
  x->dimsCount = 2;
  // With these defaults a calculation gives 3 by 2 float32 cells of one plane, about 0.1 to 0.6.
  x->type = 2;
  return x;
}

void destroy(void*) {
  post("jit.probe: free");
}

// The helper takes the setter first, but the host call wants the getter first. A null one means
// plain access to the field. The offset is cast because a variadic call does not convert it to
// long.
void addScalar(const char* name, t_symbol* type, size_t offset, method setter = nullptr,
               method getter = nullptr) {
  void* attr = jit_object_new(_jit_sym_jit_attr_offset, name, type, JIT_ATTR_FLAGS_DEFAULT, getter,
                              setter, static_cast<long>(offset));
  jit_class_addattr(gClass, attr);
}

// max must not exceed the length of the array in JitProbe, and the count's offset goes before the
// array's.
void addArray(const char* name, t_symbol* type, long max, size_t countOffset, size_t offset) {
  void* attr =
      jit_object_new(_jit_sym_jit_attr_offset_array, name, type, max, JIT_ATTR_FLAGS_DEFAULT,
                     nullptr, nullptr, static_cast<long>(countOffset), static_cast<long>(offset));
  jit_class_addattr(gClass, attr);
}

constexpr flockplugin::WrapperSpec kSpec{"jit_probe", "jit.probe", flockplugin::kOwnOutput};
using ProbeWrapper = flockplugin::Wrapper<kSpec>;

}  // namespace

extern "C" PLUGIN_EXPORT int main() {
  gClass = jit_class_new("jit_probe", max_constructor<&construct>(), max_method<&destroy>(),
                         sizeof(JitProbe), 0);
  void* mop = jit_object_new(_jit_sym_jit_mop, 0, 1);
  // Turns off size linking for the output, whose sizes come from dims. Outputs are numbered from 1
  // here but from 0 in matrixCalc's getindex.
  jit_attr_setlong(jit_object_method(mop, _jit_sym_getoutput, 1), _jit_sym_dimlink, 0);
  jit_class_addadornment(gClass, mop);
  jit_class_addmethod(gClass, max_method<&matrixCalc>(), "matrix_calc", A_CANT, 0);
  jit_class_addmethod(gClass, max_method<&poke>(), "poke", A_USURP_LOW, 0);
  jit_class_addmethod(gClass, max_method<&rand3>(), "rand", A_USURP_LOW, 0);
  addScalar("c", _jit_sym_char, offsetof(JitProbe, c));
  addScalar("l", _jit_sym_long, offsetof(JitProbe, l));
  addScalar("f32", _jit_sym_float32, offsetof(JitProbe, f32));
  addScalar("f64", _jit_sym_float64, offsetof(JitProbe, f64));
  addArray("f64s", _jit_sym_float64, 4, offsetof(JitProbe, f64sCount), offsetof(JitProbe, f64s));
  addArray("f32s", _jit_sym_float32, 2, offsetof(JitProbe, f32sCount), offsetof(JitProbe, f32s));
  addScalar("planes", _jit_sym_long, offsetof(JitProbe, planes), max_method<&setPlanes>());
  addArray("dims", _jit_sym_long, 3, offsetof(JitProbe, dimsCount), offsetof(JitProbe, dims));
  jit_class_register(gClass);
  // Added after registration: still attributes of the class.
  addScalar("type", _jit_sym_long, offsetof(JitProbe, type));
  addScalar("fail", _jit_sym_long, offsetof(JitProbe, fail));
  addScalar("custom", _jit_sym_float64, offsetof(JitProbe, custom), max_method<&setCustom>(),
            max_method<&getCustom>());
  return ProbeWrapper::setupMaxClass();
}
