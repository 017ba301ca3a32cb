// kelp.jit.flockrender: the Jitter object that turns a flock matrix into quad corners (output 1)
// and a fixed corner pair per vertex (output 2).
#pragma once

#include <cstdint>

#include "jitapi.h"

// The Jitter object's record; the host allocates and releases it.
struct FlockRender {
  t_jit_object ob;
  float scale[2];      // quad width, then quad length
  int32_t scaleCount;  // count of valid scale values
  char normalize;      // nonzero: fixed-size quads; zero: quads stretched by the distance moved
};

// [main] Register the Jitter class "kelp_jit_flockrender"; once per process, before the
// Max-side class is made.
void flockRenderClassInit();

// The constructor and destructor the class is registered with.
FlockRender* flockRenderNew();
void flockRenderFree(FlockRender* x);

// Fills both outputs from the flock matrix at input 0; called by the host's matrix handling.
t_jit_err flockRenderMatrixCalc(FlockRender* x, void* inputs, void* outputs);
