/*
 * Pins down how a BlockIndex files and finds 16-byte blocks. The remainder of a block's hash by
 * the table size picks a slot, and the slot holds (position, hash) entries, where the position is
 * the offset plus one and 0 marks an entry that is unused or withdrawn. Several tests ask for a
 * table of size 0, which gives a single slot shared by all blocks, so that growth, order, the
 * 128-entry limit and withdrawal can be watched in one place.
 */
#include <gtest/gtest.h>

#include <vector>

#include "builder/block_hash.h"
#include "builder/block_index.h"
#include "builder_test_support.h"

namespace quorvanta {

// GoogleTest finds this by argument-dependent lookup, so it has to stay outside the unnamed
// namespace below.
void PrintTo(const IndexEntry& entry, std::ostream* out) { *out << "{" << entry.position << ", " << entry.hash << "}"; }

namespace {

using testing::Bytes;

// Distinct 16-byte blocks, one after another in one buffer.
class Blocks {
 public:
  explicit Blocks(std::size_t count) : bytes_(testing::noise(count * 16, 99)) {}
  // Unchecked: i must be below the count given, and the pointer lasts only as long as this object.
  const std::uint8_t* operator[](std::size_t i) const { return bytes_.data() + i * 16; }

 private:
  Bytes bytes_;
};

// Copies the entries out, as a span has no == to compare it with and would show later changes to
// the slot.
std::vector<IndexEntry> entries_of(BlockIndex& index, IndexSlot& slot) {
  std::span<IndexEntry> entries = index_slot_entries(index, slot);
  return {entries.begin(), entries.end()};
}

TEST(IndexTableSize, Examples) {
  // The 9/10 limit is cut to a whole number: for 26 it is 23, so 23 will do; for 27 it is 24, so
  // 23 is too small and the answer is 29.
  const std::pair<std::uint32_t, std::uint32_t> cases[] = {
      {0, 1},    {1, 1},      {2, 1},       {3, 17},        {16, 17},           {17, 17}, {18, 17},
      {19, 19},  {26, 23},    {27, 29},     {28, 29},       {35, 31},           {36, 37}, {37, 37},
      {100, 97}, {1000, 997}, {4096, 4093}, {65536, 65531}, {1747626, 1747621},
  };
  for (const auto& [requested, size] : cases) EXPECT_EQ(index_table_size(requested), size) << requested;
}

// The size is the largest number free of the factors 2 to 13 not above the
// request when that is within 9/10 of it, else the smallest one above it.
TEST(IndexTableSize, FollowsTheRuleForEveryRequestUpTo20000) {
  // 1 passes, having none of the factors, so the search downwards ends there at the latest. 13
  // itself fails, which is why 14 to 16 find nothing nearer than 1 below them.
  auto qualifies = [](std::uint32_t c) {
    for (std::uint32_t f : {2u, 3u, 5u, 7u, 11u, 13u}) {
      if (c % f == 0) return false;
    }
    return true;
  };
  // Starts at 1 because 0 is divisible by every factor and counting down from it would wrap;
  // request 0 is among the examples above.
  for (std::uint32_t n = 1; n <= 20000; ++n) {
    std::uint32_t below = n;
    while (!qualifies(below)) --below;
    std::uint32_t above = n + 1;
    while (!qualifies(above)) ++above;
    const std::uint32_t expected = below >= n * 9 / 10 ? below : above;
    ASSERT_EQ(index_table_size(n), expected) << n;
  }
}

// The slot is found without a division: it must still be exactly the
// remainder, for every table size the search can ask for and at the extremes
// of the hash.
TEST(BlockIndex, SlotNumberIsTheRemainderOfTheHashByTheTableSize) {
  std::vector<std::uint32_t> hashes = {0u, 1u, 2u, 0x7FFFFFFFu, 0x80000000u, 0xFFFFFFFEu, 0xFFFFFFFFu};
  const Bytes noise = testing::noise(4 * 4096, 5);
  for (std::size_t i = 0; i + 4 <= noise.size(); i += 4) {
    hashes.push_back(static_cast<std::uint32_t>(noise[i]) | static_cast<std::uint32_t>(noise[i + 1]) << 8 |
                     static_cast<std::uint32_t>(noise[i + 2]) << 16 | static_cast<std::uint32_t>(noise[i + 3]) << 24);
  }
  for (std::uint32_t requested : {0u, 3u, 100u, 4096u, 65536u, 873813u, 1747626u}) {
    BlockIndex index = index_create(requested);
    for (std::uint32_t hash : hashes) {
      ASSERT_EQ(index_slot_number(index, hash), hash % index.table_size) << requested << " " << hash;
    }
  }
  // Every table size up to 20000 on a few hashes, with a table built by hand.
  for (std::uint32_t size = 1; size <= 20000; size += 2) {
    BlockIndex index;
    index.table_size = size;
    // 2^64 / size rounded up, as an odd size above 1 never divides 2^64 evenly. For size 1 the sum
    // wraps to 0, and the remainder wanted is 0 as well.
    index.remainder_factor = UINT64_MAX / size + 1;
    // The last three straddle a multiple of the size: for size 17 they are 16, 17 and 18, with
    // remainders 16, 0 and 1.
    for (std::uint32_t hash : {0xFFFFFFFFu, 0xDEADBEEFu, size - 1, size, size + 1}) {
      ASSERT_EQ(index_slot_number(index, hash), hash % size) << size << " " << hash;
    }
  }
}

// The filter and the slot summaries may only ever rule out a hash that no
// entry has: every filed block must pass both, also in slots full to 128.
TEST(BlockIndex, FilterAndSlotSummariesNeverRuleOutAFiledHash) {
  BlockIndex index = index_create(97);
  index_reserve(index, 3000);
  // Without a filter index_may_have agrees to everything, and the checks below would prove nothing
  // about it.
  ASSERT_FALSE(index.filter.empty());
  Blocks blocks(2000);
  for (std::uint32_t i = 0; i < 2000; ++i) index_insert(index, blocks[i], i);
  const Bytes same(16, 0x42);
  // 300 copies of one block share a hash and so a slot, more than its 128 entries can take. They
  // come after the distinct blocks so as not to crowd those out.
  for (std::uint32_t i = 0; i < 300; ++i) index_insert(index, same.data(), 5000 + i);
  for (std::uint32_t i = 0; i < 2000; ++i) {
    std::uint32_t hash = 0;
    IndexSlot* slot = index_lookup(index, blocks[i], hash);
    ASSERT_NE(slot, nullptr);
    EXPECT_TRUE(index_may_have(index, hash)) << i;
    EXPECT_TRUE(index_slot_may_hold(*slot, hash)) << i;
  }
  std::uint32_t hash = 0;
  IndexSlot* full = index_lookup(index, same.data(), hash);
  ASSERT_NE(full, nullptr);
  EXPECT_TRUE(index_may_have(index, hash));
  EXPECT_TRUE(index_slot_may_hold(*full, hash));
  // A fresh filter rules out everything; without one nothing is ruled out.
  BlockIndex fresh = index_create(97);
  EXPECT_TRUE(index_may_have(fresh, block_hash(blocks[0])));
  index_reserve(fresh, 3000);
  EXPECT_FALSE(index_may_have(fresh, block_hash(blocks[0])));
}

TEST(BlockIndex, AFreshIndexFindsNothing) {
  BlockIndex index = index_create(100);
  EXPECT_EQ(index.table_size, 97u);
  ASSERT_EQ(index.slots.size(), 97u);
  Blocks blocks(50);
  // A value no lookup here should write: a lookup that returns null leaves the caller's hash
  // alone.
  std::uint32_t hash = 12345;
  for (std::size_t i = 0; i < 50; ++i) EXPECT_EQ(index_lookup(index, blocks[i], hash), nullptr);
  EXPECT_EQ(index_lookup(index, nullptr, hash), nullptr);
  EXPECT_EQ(hash, 12345u);  // untouched
  // A null block is ignored, not filed under some default hash.
  index_insert(index, nullptr, 5);
  for (const IndexSlot& slot : index.slots) EXPECT_TRUE(slot.empty());
}

TEST(BlockIndex, OffsetZeroIsStoredAsOneAndZeroBlocksUseSlotZero) {
  BlockIndex index = index_create(17);
  const Bytes zeros(16, 0);
  index_insert(index, zeros.data(), 0);
  EXPECT_TRUE(index.slots[0].holds_inline());
  // Starts at 1 so that the 0 expected below must have been written by the lookup.
  std::uint32_t hash = 1;
  IndexSlot* slot = index_lookup(index, zeros.data(), hash);
  ASSERT_EQ(slot, &index.slots[0]);
  EXPECT_EQ(hash, 0u);
  EXPECT_EQ(entries_of(index, *slot), (std::vector<IndexEntry>{{1, 0}}));
}

// With one slot every block shares it, so its growth can be watched.
TEST(BlockIndex, ASlotGrowsThroughCapacities2_4_8InInsertionOrder) {
  BlockIndex index = index_create(0);
  ASSERT_EQ(index.table_size, 1u);
  Blocks blocks(5);
  std::vector<IndexEntry> filed;
  // Capacities, not entries in use: the third insert doubles 2 to 4, the fourth fills the spare
  // place, and the fifth doubles again.
  const std::uint32_t expected_count[] = {1, 2, 4, 4, 8};
  for (std::uint32_t i = 0; i < 5; ++i) {
    index_insert(index, blocks[i], 10 * i);
    filed.push_back({10 * i + 1, block_hash(blocks[i])});
    IndexSlot& slot = index.slots[0];
    ASSERT_EQ(slot.capacity(), expected_count[i]) << i;
    std::vector<IndexEntry> expected = filed;
    // Places not yet used read as {0, 0}. After the third insert the slot holds positions 1, 11,
    // 21 and then one such entry.
    expected.resize(slot.capacity(), IndexEntry{0, 0});
    EXPECT_EQ(entries_of(index, slot), expected) << i;
  }
}

TEST(BlockIndex, TwoHashesInOneSlotAreToldApartByTheirHash) {
  BlockIndex index = index_create(0);
  Blocks blocks(2);
  index_insert(index, blocks[0], 7);
  index_insert(index, blocks[1], 9);
  // The lookup gives back the slot and the hash separately. With a shared slot the caller has to
  // compare that hash with each entry's own.
  std::uint32_t first = 0, second = 0;
  IndexSlot* a = index_lookup(index, blocks[0], first);
  IndexSlot* b = index_lookup(index, blocks[1], second);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a, b);
  EXPECT_EQ(first, block_hash(blocks[0]));
  EXPECT_EQ(second, block_hash(blocks[1]));
  EXPECT_NE(first, second);
  EXPECT_EQ(entries_of(index, *a), (std::vector<IndexEntry>{{8, first}, {10, second}}));
}

TEST(BlockIndex, ASlotKeepsTheFirst128PositionsAndDropsTheRest) {
  BlockIndex index = index_create(0);
  const Bytes run(16, 0x41);
  for (std::uint32_t offset = 0; offset < 200; ++offset) index_insert(index, run.data(), offset);
  IndexSlot& slot = index.slots[0];
  // Must stop the test on failure, since the loop below indexes 128 entries. Offsets 0 to 127 are
  // kept as positions 1 to 128; 128 to 199 are dropped.
  ASSERT_EQ(slot.capacity(), 128u);
  const std::vector<IndexEntry> entries = entries_of(index, slot);
  for (std::uint32_t k = 0; k < 128; ++k) EXPECT_EQ(entries[k].position, k + 1) << k;
}

TEST(BlockIndex, WithdrawalLeavesTheSlotAndTheOtherEntriesInPlace) {
  Blocks blocks(3);
  BlockIndex inline_index = index_create(0);
  index_insert(inline_index, blocks[0], 40);
  std::uint32_t hash = 0;
  IndexSlot* slot = index_lookup(inline_index, blocks[0], hash);
  ASSERT_NE(slot, nullptr);
  // Clearing sets the position to 0 and keeps the hash, so the slot doesn't count as empty and
  // lookups still return it. Callers have to skip entries with position 0.
  index_clear_entry(inline_index, *slot, 0);
  EXPECT_EQ(index_lookup(inline_index, blocks[0], hash), slot);  // still returned
  EXPECT_TRUE(slot->holds_inline());
  EXPECT_EQ(entries_of(inline_index, *slot), (std::vector<IndexEntry>{{0, hash}}));

  BlockIndex index = index_create(0);
  for (std::uint32_t i = 0; i < 3; ++i) index_insert(index, blocks[i], i);
  // The gap is not closed up: the third block stays at index 2, so indices held by a caller remain
  // valid.
  index_clear_entry(index, index.slots[0], 1);
  EXPECT_EQ(index.slots[0].capacity(), 4u);
  EXPECT_EQ(entries_of(index, index.slots[0]),
            (std::vector<IndexEntry>{
                {1, block_hash(blocks[0])}, {0, block_hash(blocks[1])}, {3, block_hash(blocks[2])}, {0, 0}}));
}

}  // namespace
}  // namespace quorvanta
