// The boid geometry of the render object: four quad corners per cell of a flock matrix.
// Host-free apart from the record and matrix types; the host's square root and float32
// symbol are passed in, so the geometry is tested without a host.
#pragma once

#include <cstdint>

#include "flock_render.hpp"

struct GeometryServices {
  t_symbol* float32;       // the element type of the matrices read and written
  double (*sqrt)(double);  // the host's square root
};

// The rows of an output matrix that can take FLOATS float32 values each from their start.
struct OutputRows {
  char* data;      // row r starts at data + r * stride
  int32_t stride;  // byte stride of the second dimension
  int32_t count;   // rows that hold the values; 0 when the matrix cannot take a single one
};

// A matrix as re-read after setinfo: only a two-dimensional float32 matrix whose rows are
// wide enough takes values, and never more rows than its second dimension.
OutputRows writableRows(const GeometryServices& host, const MatrixInfo& info, void* data,
                        int32_t floats);

// Floats written per row of output 1: vertices 0 to 3, each x, y, z.
inline constexpr int32_t kQuadFloats = 12;

// Writes boid i's four vertices into row i of OUT, for i below both the input's first
// dimension size and OUT's row count. Nothing is written for an input (INFO) with no
// dimension, of another element type than float32, or of a plane count that is no flock
// matrix layout (2, 3, 4, 6 or 9: output_layout.hpp).
// IN holds the cells packed, INFO.planecount float32 values each.
void quadVertices(const FlockRender& x, const GeometryServices& host, const MatrixInfo& info,
                  const void* in, OutputRows out);
