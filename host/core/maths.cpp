// The maths entries: the C library's functions, so that every object computes as the host does.
#include <cmath>

#include "jitapi.h"

extern "C" {

double jit_math_sqrt(double x) {
  return std::sqrt(x);
}
double jit_math_sin(double x) {
  return std::sin(x);
}
double jit_math_cos(double x) {
  return std::cos(x);
}
double jit_math_atan2(double y, double x) {
  return std::atan2(y, x);
}

}  // extern "C"
