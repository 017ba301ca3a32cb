// The fuzz input as a stream of choices: each read takes bytes from the front, and an input
// that has run out reads as zeros, so that every byte string decodes to something.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

namespace flockfuzz {

class ByteReader {
 public:
  explicit ByteReader(std::span<const uint8_t> bytes) : bytes_(bytes) {}

  bool empty() const { return at_ >= bytes_.size(); }

  uint8_t byte() { return empty() ? 0 : bytes_[at_++]; }

  // One of N choices (N > 0).
  size_t pick(size_t n) { return n <= 256 ? byte() % n : word<uint32_t>() % n; }

  template <class T, size_t N>
  const T& pick(const T (&table)[N]) {
    return table[pick(N)];
  }
  template <class T, size_t N>
  const T& pick(const std::array<T, N>& table) {
    return table[pick(N)];
  }

  // A value made of the next sizeof(T) bytes (zeros past the end).
  template <class T>
  T word() {
    uint8_t raw[sizeof(T)] = {};
    for (uint8_t& b : raw) b = byte();
    T v;
    std::memcpy(&v, raw, sizeof v);
    return v;
  }

  // An integer in [lo, hi].
  int64_t range(int64_t lo, int64_t hi) {
    return lo + static_cast<int64_t>(word<uint32_t>() % static_cast<uint64_t>(hi - lo + 1));
  }

 private:
  std::span<const uint8_t> bytes_;
  size_t at_ = 0;
};

}  // namespace flockfuzz
