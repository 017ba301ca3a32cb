/* Preloaded into a flockhost or Pd process whose flock3d must seed the same in every run:
 * time() gives FLOCK_FIXED_TIME (seconds), or 1 without it. */
#include <stdlib.h>
#include <time.h>

time_t time(time_t* out) {
  const char* fixed = getenv("FLOCK_FIXED_TIME");
  const time_t now = fixed ? (time_t)strtoll(fixed, NULL, 10) : 1;
  if (out) *out = now;
  return now;
}
