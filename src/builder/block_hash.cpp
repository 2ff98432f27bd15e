#include "builder/block_hash.h"

#include <bit>
#include <cstring>

namespace quorvanta {
namespace {

// The register starts at 0 and each step is linear, so the hash of a block
// is the exclusive-or of what each byte contributes on its own: byte i's
// table step followed by 15 - i steps over zero bytes. Table k holds that
// contribution for a byte with k zero bytes after it. The 16 lookups then
// no longer wait for one another, as the 16 chained steps do.
using ShiftedTables = std::array<std::array<std::uint32_t, 256>, kBlockSize>;

constexpr ShiftedTables make_shifted_tables() {
  ShiftedTables tables{};
  tables[0] = kBlockHashTable;
  for (std::size_t k = 1; k < kBlockSize; ++k) {
    for (std::size_t i = 0; i < 256; ++i) {
      const std::uint32_t r = tables[k - 1][i];
      tables[k][i] = kBlockHashTable[r & 0xFFu] ^ (r >> 8);
    }
  }
  return tables;
}

constexpr ShiftedTables kShifted = make_shifted_tables();

// Bytes 0-7 or 8-15 of the block, the first in the lowest bits.
std::uint64_t load_half(const std::uint8_t* bytes) {
  std::uint64_t word;
  std::memcpy(&word, bytes, sizeof word);
  if constexpr (std::endian::native == std::endian::big) word = __builtin_bswap64(word);
  return word;
}

std::uint32_t byte_of(std::uint64_t word, unsigned index) {
  return static_cast<std::uint32_t>(word >> (8 * index)) & 0xFFu;
}

}  // namespace

std::uint32_t block_hash(const std::uint8_t* block) {
  const std::uint64_t low = load_half(block);
  const std::uint64_t high = load_half(block + 8);
  return kShifted[15][byte_of(low, 0)] ^ kShifted[14][byte_of(low, 1)] ^ kShifted[13][byte_of(low, 2)] ^
         kShifted[12][byte_of(low, 3)] ^ kShifted[11][byte_of(low, 4)] ^ kShifted[10][byte_of(low, 5)] ^
         kShifted[9][byte_of(low, 6)] ^ kShifted[8][byte_of(low, 7)] ^ kShifted[7][byte_of(high, 0)] ^
         kShifted[6][byte_of(high, 1)] ^ kShifted[5][byte_of(high, 2)] ^ kShifted[4][byte_of(high, 3)] ^
         kShifted[3][byte_of(high, 4)] ^ kShifted[2][byte_of(high, 5)] ^ kShifted[1][byte_of(high, 6)] ^
         kShifted[0][byte_of(high, 7)];
}

}  // namespace quorvanta
