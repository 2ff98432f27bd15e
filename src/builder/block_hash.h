// The block hash: the key under which the builder files old-file blocks and
// looks up new-file blocks.
//
// A block is 16 consecutive bytes. Its hash is the table-driven CRC-32 step
// of IEEE 802.3 (reflected polynomial 0xEDB88320) over the 16 bytes, first
// byte first, with the register starting at 0 and no final complement, so it
// differs from the usual CRC-32 checksum of the same bytes. 16 zero bytes
// hash to 0, an ordinary value. The hash lives only in memory: no file holds
// it, but every copy of the tool must pick the same candidates, so it must
// never change.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace quorvanta {

inline constexpr std::size_t kBlockSize = 16;

// Entry i is i shifted right eight times, each shift followed by an
// exclusive-or with 0xEDB88320 when the bit shifted out was 1.
inline constexpr std::array<std::uint32_t, 256> kBlockHashTable = [] {
  std::array<std::uint32_t, 256> table{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t r = i;
    for (int bit = 0; bit < 8; ++bit) r = (r & 1u) != 0 ? (r >> 1) ^ 0xEDB88320u : r >> 1;
    table[i] = r;
  }
  return table;
}();

// The hash of the 16 bytes at `block` (any alignment). No state, no failure.
std::uint32_t block_hash(const std::uint8_t* block);

}  // namespace quorvanta
