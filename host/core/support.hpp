// Small helpers every part of the core uses.
#pragma once

#include <cstdint>
#include <mutex>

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

}  // namespace flockhost::host
