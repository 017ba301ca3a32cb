// Instance records: newobject, the constructor frames and the live records.
#include "records.hpp"

#include <algorithm>
#include <mutex>
#include <unordered_set>
#include <vector>

#include "backend.hpp"
#include "classes.hpp"
#include "console.hpp"
#include "memory.hpp"

namespace flockhost::host {

namespace {

// Makes, tracks and releases instance records. A constructor runs between openFrame and
// closeFrame, and newobject notes each record of the frame's class in the innermost frame, so
// closeFrame can tell the finished object from leftovers. The table of live records, shared under
// a mutex, lets a bare pointer be checked without reading through it.
struct LiveRecords {
  std::mutex mutex;
  std::unordered_set<const void*> records;  // of every class
};

LiveRecords& liveRecords() {
  // Never destroyed, so the table still works while static destructors run.
  static auto* r = new LiveRecords;
  return *r;
}

void trackRecord(const t_object* x) {
  LiveRecords& r = liveRecords();
  std::lock_guard lock(r.mutex);
  r.records.insert(x);
}

void untrackRecord(const t_object* x) {
  LiveRecords& r = liveRecords();
  std::lock_guard lock(r.mutex);
  r.records.erase(x);
}

// A constructor call in progress and the records newobject made of its class meanwhile.
struct Frame {
  const t_class* cls;
  const void* context;
  std::vector<t_object*> made;
};
std::vector<Frame> gFrames;  // innermost last; main thread only

}  // namespace

void openFrame(const t_class* cls, const void* context) {
  gFrames.push_back({cls, context, {}});
}

t_object* closeFrame(t_object* made, const std::string& className) {
  // Taken off the stack before anything is released: releaseRecord erases from the frames in
  // gFrames, which would otherwise change the vector this loop walks.
  Frame done = std::move(gFrames.back());
  gFrames.pop_back();
  for (t_object* other : done.made) {
    // If the constructor made A and B and gives B, A is released; if it gives null, both are.
    if (other != made) releaseRecord(other);
  }
  if (!made) return nullptr;
  if (std::find(done.made.begin(), done.made.end(), made) == done.made.end()) {
    printError(className + ": constructor gave no new object");
    return nullptr;
  }
  return made;
}

bool isConstructing(const t_object* x) {
  return std::any_of(gFrames.begin(), gFrames.end(), [x](const Frame& f) {
    return std::find(f.made.begin(), f.made.end(), x) != f.made.end();
  });
}

bool isLiveRecord(const void* x) {
  if (!x) return false;
  LiveRecords& r = liveRecords();
  std::lock_guard lock(r.mutex);
  return r.records.count(x) != 0;
}

MaxClass* maxClassOf(const void* x) {
  // Must come first, since o_class may be read only from a live record.
  if (!isLiveRecord(x)) return nullptr;
  const t_class* c = static_cast<const t_object*>(x)->o_class;
  return isMaxClass(c) ? static_cast<MaxClass*>(const_cast<t_class*>(c)) : nullptr;
}

void releaseRecord(t_object* x) {
  if (!isLiveRecord(x)) return;
  backend::releaseInstance(x);
  // A constructor that releases its own record and still returns it is thus refused by closeFrame.
  for (Frame& f : gFrames) std::erase(f.made, x);
  // Before the memory goes back: another thread could be given the same address at once, and its
  // new entry would be erased here.
  untrackRecord(x);
  releaseBytes(x);
}

}  // namespace flockhost::host

using namespace flockhost::host;
namespace backend = flockhost::backend;

extern "C" void* newobject(t_class* c) {
  if (!c) return nullptr;
  const size_t size =
      isMaxClass(c) ? static_cast<const MaxClass*>(c)->recordSize : backend::ownClassRecordSize(c);
  if (size == 0) return nullptr;
  auto* x = static_cast<t_object*>(allocBytes(size, true));
  if (!x) return nullptr;
  x->o_class = c;
  // Only the innermost frame counts, and only for its own class; a record of another class made
  // meanwhile gets a null context and belongs to no frame.
  Frame* frame = !gFrames.empty() && gFrames.back().cls == c ? &gFrames.back() : nullptr;
  x->o_host = backend::newInstance(x, frame ? frame->context : nullptr);
  if (frame) frame->made.push_back(x);
  trackRecord(x);
  return x;
}
