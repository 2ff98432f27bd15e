// Comparisons of byte runs for the match search.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

namespace quorvanta {

// The number of equal bytes at the start of a and b, up to `run`: eight at a
// time, then the first difference found in the differing word.
inline std::uint32_t equal_prefix(const std::uint8_t* a, const std::uint8_t* b, std::uint32_t run) {
  std::uint32_t k = 0;
  for (; k + 8 <= run; k += 8) {
    std::uint64_t x;
    std::uint64_t y;
    std::memcpy(&x, a + k, sizeof x);
    std::memcpy(&y, b + k, sizeof y);
    if (x != y) {
      const std::uint64_t diff = x ^ y;
      const int bit = std::endian::native == std::endian::little ? std::countr_zero(diff) : std::countl_zero(diff);
      return k + static_cast<std::uint32_t>(bit) / 8;
    }
  }
  while (k < run && a[k] == b[k]) ++k;
  return k;
}

// Whether the 16 bytes at a and b are equal.
inline bool equal_block(const std::uint8_t* a, const std::uint8_t* b) {
  std::uint64_t a0;
  std::uint64_t a1;
  std::uint64_t b0;
  std::uint64_t b1;
  std::memcpy(&a0, a, 8);
  std::memcpy(&a1, a + 8, 8);
  std::memcpy(&b0, b, 8);
  std::memcpy(&b1, b + 8, 8);
  return ((a0 ^ b0) | (a1 ^ b1)) == 0;
}

}  // namespace quorvanta
