#pragma once
// Bytes of a given length that differ for each seed (xorshift), for uploads
// whose contents must be told apart without storing a copy beside them.
#include <cstddef>
#include <cstdint>

namespace fendal::testing {

// `Bytes` is any contiguous container of byte-sized values (std::string,
// model::Bytes).
template <class Bytes>
Bytes PatternedBytes(size_t n, uint32_t seed) {
  Bytes out(n, 0);
  uint32_t x = seed * 2654435761u + 1;
  for (auto& b : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<typename Bytes::value_type>(x);
  }
  return out;
}

}  // namespace fendal::testing
