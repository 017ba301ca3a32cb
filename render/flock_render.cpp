#include "flock_render.hpp"

#include <cstddef>
#include <cstring>

#include "max_wrapper.hpp"
#include "quad_vertices.hpp"

namespace {

void* renderClass = nullptr;

// Every row of output 2: the corner pair of vertices 0 to 3.
constexpr int32_t kCornerFloats = 8;
constexpr float kCornerCoords[kCornerFloats] = {1, 1, 1, 0, 0, 0, 0, 1};

GeometryServices hostGeometry() {
  return {_jit_sym_float32, &jit_math_sqrt};
}

// Output 1 takes the quads as 4 cells of 3 planes per boid, output 2 the corner pairs as 4
// cells of 2 planes. Type and dimension count are set too, so that a matrix of another type
// or shape is made one the rows fit in.
void shapeOutput(MatrixInfo& info, int32_t boids, int32_t planes) {
  info.type = _jit_sym_float32;
  info.dimcount = 2;
  info.dim[0] = 4;
  info.dim[1] = boids;
  info.planecount = planes;
}

void fillCorners(OutputRows rows) {
  for (int32_t r = 0; r < rows.count; ++r) {
    std::memcpy(rows.data + static_cast<std::ptrdiff_t>(r) * rows.stride, kCornerCoords,
                sizeof kCornerCoords);
  }
}

}  // namespace

FlockRender* flockRenderNew() {
  auto* x = static_cast<FlockRender*>(jit_object_alloc(renderClass));
  if (!x) return nullptr;
  x->scale[0] = 1.0f;
  x->scale[1] = 1.0f;
  x->scaleCount = 2;
  x->normalize = 0;
  return x;
}

// The record holds nothing of its own to release.
void flockRenderFree(FlockRender* /*x*/) {}

t_jit_err flockRenderMatrixCalc(FlockRender* x, void* inputs, void* outputs) {
  void* in = inputs ? jit_object_method(inputs, _jit_sym_getindex, 0L) : nullptr;
  void* out1 = outputs ? jit_object_method(outputs, _jit_sym_getindex, 0L) : nullptr;
  void* out2 = outputs ? jit_object_method(outputs, _jit_sym_getindex, 1L) : nullptr;
  if (!x || !in || !out1 || !out2) return kJitErrInvalidPtr;

  void* const inLock = jit_object_method(in, _jit_sym_lock, 1L);
  void* const out1Lock = jit_object_method(out1, _jit_sym_lock, 1L);
  void* const out2Lock = jit_object_method(out2, _jit_sym_lock, 1L);

  MatrixInfo inInfo{}, out1Info{}, out2Info{};
  jit_object_method(in, _jit_sym_getinfo, &inInfo);
  jit_object_method(out1, _jit_sym_getinfo, &out1Info);
  jit_object_method(out2, _jit_sym_getinfo, &out2Info);

  shapeOutput(out1Info, inInfo.dim[0], 3);
  shapeOutput(out2Info, inInfo.dim[0], 2);
  jit_object_method(out1, _jit_sym_setinfo, &out1Info);
  jit_object_method(out1, _jit_sym_getinfo, &out1Info);
  jit_object_method(out2, _jit_sym_setinfo, &out2Info);
  jit_object_method(out2, _jit_sym_getinfo, &out2Info);
  // A matrix given twice (as both outputs, or as the input and an output) keeps the shape of
  // its last setinfo: the other two are read again, so that nothing is read or written by a
  // shape it no longer has.
  jit_object_method(in, _jit_sym_getinfo, &inInfo);
  jit_object_method(out1, _jit_sym_getinfo, &out1Info);

  void* const inData = jit_object_method(in, _jit_sym_getdata);
  void* const out1Data = jit_object_method(out1, _jit_sym_getdata);
  void* const out2Data = jit_object_method(out2, _jit_sym_getdata);

  t_jit_err err;
  if (!inData) {
    err = kJitErrInvalidInput;
  } else if (!out1Data || !out2Data) {
    err = kJitErrInvalidOutput;
  } else {
    const GeometryServices host = hostGeometry();
    quadVertices(*x, host, inInfo, inData, writableRows(host, out1Info, out1Data, kQuadFloats));
    fillCorners(writableRows(host, out2Info, out2Data, kCornerFloats));
    err = kJitErrNone;
  }

  jit_object_method(out2, _jit_sym_lock, out2Lock);
  jit_object_method(out1, _jit_sym_lock, out1Lock);
  jit_object_method(in, _jit_sym_lock, inLock);
  return err;
}

void flockRenderClassInit() {
  void* const c =
      jit_class_new("kelp_jit_flockrender", max_constructor<&flockRenderNew>(),
                    max_method<&flockRenderFree>(), static_cast<int32_t>(sizeof(FlockRender)), 0);
  renderClass = c;

  void* const mop = jit_object_new(_jit_sym_jit_mop, 1L, 2L);
  t_atom types[3];
  jit_atom_setsym(&types[0], _jit_sym_long);
  jit_atom_setsym(&types[1], _jit_sym_float32);
  jit_atom_setsym(&types[2], _jit_sym_float64);
  jit_object_method(jit_object_method(mop, _jit_sym_getoutput, 1L), _jit_sym_types, 3L, types);
  jit_class_addadornment(c, mop);

  jit_class_addmethod(c, max_method<&flockRenderMatrixCalc>(), "matrix_calc", A_CANT, 0);

  constexpr t_jit_attr_getter plainGet = nullptr;
  constexpr t_jit_attr_setter plainSet = nullptr;
  jit_class_addattr(c, jit_object_new(_jit_sym_jit_attr_offset_array, "scale", _jit_sym_float32, 2L,
                                      JIT_ATTR_FLAGS_DEFAULT, plainGet, plainSet,
                                      static_cast<long>(offsetof(FlockRender, scaleCount)),
                                      static_cast<long>(offsetof(FlockRender, scale))));
  jit_class_addattr(c, jit_object_new(_jit_sym_jit_attr_offset, "normalize", _jit_sym_char,
                                      JIT_ATTR_FLAGS_DEFAULT, plainGet, plainSet,
                                      static_cast<long>(offsetof(FlockRender, normalize))));
  jit_class_register(c);
}
