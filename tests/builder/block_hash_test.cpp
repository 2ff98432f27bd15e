/*
 * Checks block_hash against fixed values, against entries of its lookup table and against a
 * bit-by-bit reference that uses no table.
 */
#include <gtest/gtest.h>

#include <array>

#include "builder/block_hash.h"
#include "builder_test_support.h"

namespace quorvanta {
namespace {

using testing::Bytes;

Bytes block_from(std::initializer_list<int> head, std::size_t fill_to = 16, int fill = 0) {
  // A head longer than fill_to is kept whole, not cut.
  Bytes block;
  for (int b : head) block.push_back(static_cast<std::uint8_t>(b));
  while (block.size() < fill_to) block.push_back(static_cast<std::uint8_t>(fill));
  return block;
}

TEST(BlockHash, WorkedValues) {
  Bytes ascending(16), letters(16), last_one(16, 0);
  for (int i = 0; i < 16; ++i) {
    ascending[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i);
    letters[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>('a' + i);
  }
  // Fifteen zero bytes leave the register at 0, so this hash is kBlockHashTable[1] itself.
  last_one[15] = 0x01;
  const std::pair<Bytes, std::uint32_t> cases[] = {
      {Bytes(16, 0x00), 0x00000000u}, {Bytes(16, 0xFF), 0xD3088D4Fu},    {letters, 0x78818BC6u},
      {ascending, 0x2275A9DDu},       {block_from({0x01}), 0xAE689191u}, {last_one, 0x77073096u},
  };
  for (const auto& [block, expected] : cases) EXPECT_EQ(block_hash(block.data()), expected) << std::hex << expected;
}

TEST(BlockHash, TableEntries) {
  EXPECT_EQ(kBlockHashTable[0], 0u);
  EXPECT_EQ(kBlockHashTable[1], 0x77073096u);
  // 0x80 shifts down to 1 in seven steps; the eighth shifts that bit out and leaves just the
  // polynomial.
  EXPECT_EQ(kBlockHashTable[128], 0xEDB88320u);
  EXPECT_EQ(kBlockHashTable[255], 0x2D02EF8Du);
}

// The table-driven form must agree with the bit-by-bit register on any
// bytes, wherever they lie in memory.
TEST(BlockHash, AgreesWithTheBitwiseRegisterAtEveryAlignment) {
  // The 16 extra bytes give the last start, 4095, a whole block to read.
  const Bytes bytes = testing::noise(4096 + 16, 7);
  for (std::size_t at = 0; at < 4096; ++at) {
    ASSERT_EQ(block_hash(bytes.data() + at), testing::reference_block_hash(bytes.data() + at)) << at;
  }
}

}  // namespace
}  // namespace quorvanta
