// How the engine asks the compiler to inline. Every function that takes, returns or holds lanes
// of a width (lanes.hpp) is FLOCK_INLINE, so that it is compiled into the function of that
// width's target that uses it: compiled on its own, for the build's baseline, a function of
// the AVX2 width would pass its lanes under another calling convention than its caller's, and
// the lanes would arrive wrong (or the call crash) wherever the compiler chose not to inline,
// as at -O0 and -O1.
#pragma once

#if defined(__GNUC__)
#define FLOCK_INLINE inline __attribute__((always_inline))
#define FLOCK_FLATTEN __attribute__((flatten))
#define FLOCK_NOINLINE __attribute__((noinline))
#else
#define FLOCK_NOINLINE
#define FLOCK_INLINE inline
#define FLOCK_FLATTEN
#endif
