// Small helpers every part of the core uses.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "jitapi.h"

namespace flockhost::host {

// A registered handler back as the function type it was defined with (through void(*)(),
// the one pointer type that converts to every other without a warning).
template <class F>
F asFunction(method m) {
  return reinterpret_cast<F>(reinterpret_cast<void (*)()>(m));
}

// Pointer-sized method arguments and results.
inline long asLong(void* p) {
  return static_cast<long>(reinterpret_cast<intptr_t>(p));
}
inline void* asPointer(int32_t code) {
  return reinterpret_cast<void*>(static_cast<intptr_t>(code));
}

// The value under KEY in a map guarded by MUTEX, or null.
template <class Map, class Key>
typename Map::mapped_type lockedFind(std::mutex& mutex, const Map& map, const Key& key) {
  std::lock_guard lock(mutex);
  const auto it = map.find(key);
  return it == map.end() ? nullptr : it->second;
}

// Replaces the entry named NAME in a vector of (name, value) pairs, or appends one.
template <class Vec, class Name, class Value>
void replaceByName(Vec& entries, const Name& name, Value value) {
  for (auto& [n, v] : entries) {
    if (n == name) {
      v = std::move(value);
      return;
    }
  }
  entries.emplace_back(name, std::move(value));
}

// ---- Console (errors and posts go to the host's console) ---------------------------------

std::string vformat(const char* fmt, va_list args);
void printError(std::string_view text, const void* record = nullptr);

// ---- Atoms -------------------------------------------------------------------------------

bool isNumber(const t_atom& a);
// A float truncated toward zero into the 64-bit range (NaN gives 0).
t_atom_long truncateToLong(double v);
t_atom atomLong(t_atom_long v);
t_atom atomFloat(double v);
t_atom atomSym(t_symbol* s);

// ---- Memory ------------------------------------------------------------------------------

// Host blocks: null for a request above the host's limit or when memory is short.
void* allocBytes(size_t size, bool zeroed);
void releaseBytes(void* p);
size_t setMaxBlock(size_t bytes);  // 0: the host's own limit; gives the one before

// ---- Threads -----------------------------------------------------------------------------

// Runs FN on the main thread: at once when there, otherwise queued. OWNER is the record the
// work belongs to, so that freeing it drops what it still has queued.
void deferCall(const void* owner, std::function<void()> fn);

// ---- Randomness --------------------------------------------------------------------------

void seedRandom(uint32_t seed);  // 0 is taken as 1

}  // namespace flockhost::host
