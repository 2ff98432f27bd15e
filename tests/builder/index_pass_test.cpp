// The index pass shared out among threads files exactly what one thread
// files: the same entries in the same order in every slot, the same
// capacities and summaries, the same filter.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <thread>
#include <vector>

#include "builder/index_pass.h"
#include "builder/match_search.h"
#include "builder_test_support.h"

namespace quorvanta {
namespace {

using testing::Bytes;

BlockIndex index_of(const Bytes& bytes, std::uint32_t stride, std::uint32_t threads) {
  const auto size = static_cast<std::uint32_t>(bytes.size());
  BlockIndex index = index_create(search_table_request(size));
  index_fill_on(index, bytes.data(), size, stride, threads);
  return index;
}

// Equal as every lookup sees them; where the arrays lie in the pool may
// differ.
void expect_same_index(BlockIndex& expected, BlockIndex& actual) {
  ASSERT_EQ(actual.table_size, expected.table_size);
  EXPECT_EQ(actual.filter, expected.filter);
  for (std::uint32_t s = 0; s < expected.table_size; ++s) {
    IndexSlot& want = expected.slots[s];
    IndexSlot& got = actual.slots[s];
    ASSERT_EQ(got.capacity(), want.capacity()) << "slot " << s;
    if (want.holds_array()) {
      ASSERT_EQ(got.array_summary(), want.array_summary()) << "slot " << s;
    }
    const std::span<IndexEntry> want_entries = index_slot_entries(expected, want);
    const std::span<IndexEntry> got_entries = index_slot_entries(actual, got);
    ASSERT_TRUE(std::equal(want_entries.begin(), want_entries.end(), got_entries.begin(), got_entries.end()))
        << "slot " << s;
  }
}

TEST(IndexPass, EveryThreadCountFilesTheSameIndex) {
  struct Case {
    std::size_t size;
    std::uint32_t stride;
  };
  // Piece boundaries, strides that do and don't divide a piece, and files
  // whose repeats fill slots to their 128 entries.
  const Case cases[] = {{0, 1},     {15, 1},    {4095, 1},  {4096, 1},           {4097, 1},
                        {12305, 1}, {70000, 2}, {99999, 7}, {3 * 4096 + 17, 18}, {200000, 1}};
  for (const Case& c : cases) {
    std::mt19937 rng(static_cast<std::uint32_t>(c.size + c.stride));
    const Bytes bytes = testing::random_file(rng, c.size);
    BlockIndex one = index_of(bytes, c.stride, 1);
    for (std::uint32_t threads : {2u, 3u, 7u}) {
      SCOPED_TRACE(std::to_string(c.size) + " bytes, stride " + std::to_string(c.stride) + ", " +
                   std::to_string(threads) + " threads");
      BlockIndex shared = index_of(bytes, c.stride, threads);
      expect_same_index(one, shared);
      if (HasFatalFailure()) return;
    }
  }
}

// The one rule for the number of threads: at most those asked for, at most
// 64 and one per 65,536 positions, and one when that comes to fewer than
// six or the file has fewer than 262,144 positions.
TEST(IndexPass, TakesAtMostTheThreadsAskedAndOneBelowSix) {
  struct Case {
    std::uint32_t asked;
    std::uint32_t positions;
    std::uint32_t used;
  };
  const Case cases[] = {
      {8, 262143, 1},  {64, 262144, 1}, {8, 393215, 1},      {8, 393216, 6},      {5, 1000000, 1},
      {6, 1000000, 6}, {1, 1000000, 1}, {1024, 1200000, 18}, {1024, 9000000, 64}, {8, 9000000, 8},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(index_pass_threads(c.asked, c.positions), c.used) << c.asked << " asked, " << c.positions << " positions";
  }
  const std::uint32_t cores = std::max(1u, std::thread::hardware_concurrency());
  EXPECT_EQ(index_pass_threads(0, 9000000), index_pass_threads(cores, 9000000));
}

}  // namespace
}  // namespace quorvanta
