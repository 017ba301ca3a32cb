// Prints the heading sine and cosine that the seeding gives for every angle it can draw, one
// line per angle and object: OBJECT DRAW ANGLE SIN COS, the doubles as the hex of their bits.
// Built for Linux and for Windows, its two outputs show whether the C runtimes' sin and cos
// differ on seeding angles, through the same engine code and maths as the plug-ins: the list
// objects' std::sin and std::cos, the matrix objects' jit_math_sin and jit_math_cos.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "compare.hpp"
#include "flock.hpp"
#include "jit_flock.hpp"

namespace {

const flock::BoidAllocator kHeap{[](void*, void* block, size_t, size_t bytes) -> void* {
                                   void* p = std::malloc(bytes);
                                   if (p) std::free(block);
                                   return p;
                                 },
                                 [](void*, void* block, size_t) { std::free(block); }, nullptr};

// Gives 0 for every coordinate and then `angleDraw` for the heading of the one boid.
template <int D>
struct OneAngle {
  uint32_t angleDraw = 0;
  int drawn = 0;
  uint32_t operator()() { return drawn++ % (D + 1) == D ? angleDraw : 0u; }
};

template <int D, class V, class Create>
void probe(const char* object, uint32_t draws, Create create) {
  flock::FlockRecord<D, V> f{};
  OneAngle<D> rng;
  if (!create(f, rng)) {
    std::fprintf(stderr, "%s: no flock\n", object);
    std::exit(1);
  }
  for (uint32_t raw = 0; raw < draws; ++raw) {
    rng.angleDraw = raw;
    flock::flockReset(f, rng);
    const wincompare::TrigSample s{object, raw, V::unitRandom(raw) * 360.0 * f.degToRad,
                                   f.boids[0].dir[0], f.boids[0].dir[1]};
    std::puts(wincompare::formatTrigLine(s).c_str());
  }
  flock::flockFree(f, kHeap);
}

// Draws a list flock can see (0 ... 32767) and a matrix flock can (the low 16 bits).
constexpr uint32_t kListDraws = 32768;
constexpr uint32_t kMatrixDraws = 65536;

template <int D>
void probeList(const char* object) {
  probe<D, flock::ListVariant>(object, kListDraws, [](auto& f, auto& rng) {
    return flock::flockCreate(f, 1, 0, kHeap, rng);
  });
}

template <int D>
void probeMatrix(const char* object) {
  probe<D, jitflock::JitVariant>(object, kMatrixDraws, [](auto& f, auto& rng) {
    return flock::flockCreate(f, kHeap, rng) && flock::flockResize(f, 1, kHeap, rng);
  });
}

}  // namespace

int main() {
  probeList<3>("flock3d");
  probeList<2>("flock2d");
  probeMatrix<3>("jit.flock3d");
  probeMatrix<2>("jit.flock2d");
  return 0;
}
