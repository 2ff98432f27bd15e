#include <gtest/gtest.h>

#include <cstring>

#include <algorithm>
#include <set>
#include <vector>

#include "builder/block_hash.h"
#include "builder/match_search.h"
#include "builder/patch_emitter.h"
#include "builder_test_support.h"
#include "common/error.h"
#include "common/file_source.h"

namespace quorvanta {
namespace {

using testing::Bytes;
using testing::Record;

TEST(SearchSizing, TableRequestAndStride) {
  struct Case {
    std::uint32_t old_size, request, stride;
  } cases[] = {
      {0, 0, 1},
      {11, 0, 1},
      {100, 8, 1},
      {1233618, 102801, 1},
      {1233619, 102801, 2},
      {10485760, 873813, 9},
      {20971520, 1747626, 18},
      {104857600, 1747626, 86},
      {0x7FFFFFFF, 1747626, 1741},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(search_table_request(c.old_size), c.request) << c.old_size;
    EXPECT_EQ(search_stride(c.old_size), c.stride) << c.old_size;
  }
}

TEST(SearchProgress, TruncatesTheDoubleProduct) {
  const std::pair<std::uint32_t, std::int32_t> cases[] = {{0, 0}, {29, 28}, {57, 56}, {58, 57}, {99, 99}};
  for (const auto& [position, percent] : cases) EXPECT_EQ(search_progress_percent(position, 100), percent) << position;
  EXPECT_EQ(search_progress_percent(0x7FFFFFFE, 0x7FFFFFFF), 99);
}

// The index of `old_bytes` holds exactly the sampled positions, each under
// the hash of its block, completed with zeros at the end of its 4096-byte
// piece. Blocks that hash as zeros do are left out of the comparison: they
// all share one slot, which is full long before a large file is.
void check_index_pass(const Bytes& old_bytes, std::uint32_t stride) {
  testing::TempDir dir;
  testing::write_file(dir.file("old"), old_bytes);
  std::unique_ptr<FileSource> file = FileSource::open(dir.file("old"));
  MatchSearch search;
  index_old_file(search, *file, static_cast<std::uint32_t>(old_bytes.size()));
  ASSERT_EQ(search.stride, stride);
  const std::uint8_t zeros[16] = {};
  const std::uint32_t zero_hash = block_hash(zeros);
  std::set<std::pair<std::uint32_t, std::uint32_t>> filed;  // (position, hash)
  for (IndexSlot& slot : search.index.slots) {
    if (slot.empty()) continue;
    for (const IndexEntry& entry : index_slot_entries(search.index, slot)) {
      if (entry.position != 0 && entry.hash != zero_hash) filed.insert({entry.position, entry.hash});
    }
  }
  std::set<std::pair<std::uint32_t, std::uint32_t>> expected;
  for (std::uint32_t piece = 0; piece < old_bytes.size(); piece += 4096) {
    const auto piece_end = static_cast<std::uint32_t>(std::min<std::size_t>(piece + 4096, old_bytes.size()));
    for (std::uint32_t at = piece; at < piece_end; at += stride) {
      std::uint8_t block[16] = {};
      for (std::uint32_t i = 0; i < 16 && at + i < piece_end; ++i) block[i] = old_bytes[at + i];
      if (block_hash(block) != zero_hash) expected.insert({at + 1, block_hash(block)});
    }
  }
  EXPECT_EQ(filed, expected);
}

TEST(IndexPass, FilesTheSampledPositionsOfEveryPiece) {
  // Stride 1, and stride 18 as for a 20 MiB file: the sampling restarts at
  // each piece, so 4068, 4086, 4096, 4114 are filed.
  check_index_pass(testing::noise(3 * 4096 + 1000, 12), 1);
  Bytes large = testing::noise(3 * 4096 + 1000, 13);
  large.resize(20971520);
  check_index_pass(large, 18);
}

// The index is the old file as measured: a file that gives less (a read
// error, a file that shrank since) is refused instead of making another
// patch from an index cut short.
TEST(IndexPass, AnOldFileShorterThanMeasuredIsRefused) {
  testing::TempDir dir;
  testing::write_file(dir.file("old"), testing::noise(3 * 4096 + 1000, 12));
  std::unique_ptr<FileSource> file = FileSource::open(dir.file("old"));
  MatchSearch search;
  try {
    index_old_file(search, *file, 4 * 4096 + 1000);
    ADD_FAILURE() << "an index of bytes the file does not have";
  } catch (const Error& error) {
    EXPECT_EQ(error.detail(), ErrorDetail::source_ended_early);
    EXPECT_EQ(error.subject(), dir.file("old"));
  }
}

TEST(IndexPass, ABlockNeverRunsIntoTheNextPiece) {
  const Bytes old_bytes = testing::noise(8192, 14);
  testing::TempDir dir;
  testing::write_file(dir.file("old"), old_bytes);
  std::unique_ptr<FileSource> file = FileSource::open(dir.file("old"));
  MatchSearch search;
  index_old_file(search, *file, 8192);
  std::uint32_t hash = 0;
  IndexSlot* slot = index_lookup(search.index, old_bytes.data() + 4090, hash);
  if (slot != nullptr) {
    for (const IndexEntry& entry : index_slot_entries(search.index, *slot)) {
      EXPECT_FALSE(entry.position == 4091 && entry.hash == hash);
    }
  }
  std::uint8_t completed[16] = {};
  std::copy(old_bytes.begin() + 4090, old_bytes.begin() + 4096, completed);
  slot = index_lookup(search.index, completed, hash);
  ASSERT_NE(slot, nullptr);
  const std::span<IndexEntry> entries = index_slot_entries(search.index, *slot);
  EXPECT_TRUE(std::find(entries.begin(), entries.end(), IndexEntry{4091, hash}) != entries.end());
}

std::vector<Record> records_of(const Bytes& old_bytes, const Bytes& new_bytes) {
  testing::CreateResult result = testing::run_create(old_bytes, new_bytes);
  if (!result.patch) return {};
  EXPECT_TRUE(testing::replay_patch(*result.patch, old_bytes) == new_bytes);
  return testing::parse_patch(*result.patch).records;
}

Record copy(std::uint32_t offset, std::uint32_t length) {
  const std::uint8_t flags = static_cast<std::uint8_t>(0x01 |
                                                       (offset < 0x100     ? 0x02
                                                        : offset < 0x10000 ? 0x04
                                                                           : 0) |
                                                       (length < 0x100     ? 0x08
                                                        : length < 0x10000 ? 0x10
                                                                           : 0));
  return {flags, true, offset, length};
}

// Bytes put together from pieces.
Bytes join(std::initializer_list<Bytes> pieces) {
  Bytes all;
  for (const Bytes& piece : pieces) all.insert(all.end(), piece.begin(), piece.end());
  return all;
}

Bytes part(const Bytes& bytes, std::size_t from, std::size_t length) {
  return Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(from),
               bytes.begin() + static_cast<std::ptrdiff_t>(from + length));
}

TEST(Walk, AShared16ByteRunIsNotAMatchAnd17IsOneOf16) {
  for (std::uint32_t run : {16u, 17u}) {
    const Bytes common = testing::noise(run, 20);
    const Bytes old_bytes = join({testing::noise(5, 21), common, testing::noise(30, 22)});
    const Bytes new_bytes = join({common, testing::noise(30, 23)});
    const std::vector<Record> records = records_of(old_bytes, new_bytes);
    if (run == 16) {
      EXPECT_TRUE(records.empty());
    } else {
      ASSERT_EQ(records.size(), 2u);
      EXPECT_EQ(records[0], copy(5, 16));
    }
  }
}

TEST(Walk, MovesOnTwoBytesAtATimeWhileNothingMatches) {
  // A 17-byte run is found at an even position of the new file; at an odd
  // one the walk meets only its second byte, from which 16 bytes match.
  const Bytes common = testing::noise(17, 24);
  const Bytes old_bytes = join({testing::noise(40, 25), common, testing::noise(40, 26)});
  for (std::size_t lead : {0u, 1u, 2u, 3u}) {
    const Bytes new_bytes = join({testing::noise(lead, 27), common, testing::noise(40, 28)});
    const std::vector<Record> records = records_of(old_bytes, new_bytes);
    if (lead % 2 == 0) {
      ASSERT_GE(records.size(), 2u) << lead;
      EXPECT_EQ(records[lead == 0 ? 0 : 1], copy(40, 16)) << lead;
    } else {
      EXPECT_TRUE(records.empty()) << lead;
    }
  }
}

TEST(Walk, OfEqualLengthsTheEarlierEntryWins) {
  const Bytes shared = testing::noise(40, 30);
  const Bytes old_bytes =
      join({testing::noise(10, 31), shared, testing::noise(250, 32), shared, testing::noise(10, 33)});
  const Bytes new_bytes = join({shared, testing::noise(20, 34)});
  const std::vector<Record> records = records_of(old_bytes, new_bytes);
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records[0], copy(10, 39));
}

TEST(Walk, ACandidateInsideTheBestMatchIsPassedOver) {
  // Old bytes 100 to 160 repeat a 20-byte period that the new file follows
  // for 41 bytes. The candidate at 100 matches 41 bytes; the one at 120
  // would match far more, since old 161 onward is the new file's tail, but
  // it lies inside the best match and is never read. 140 is examined and
  // is shorter.
  const Bytes period = testing::noise(20, 35);
  const Bytes tail = testing::noise(200, 36);
  const Bytes old_bytes =
      join({testing::noise(100, 37), period, period, period, part(period, 0, 1), tail, testing::noise(50, 38)});
  const Bytes new_bytes = join({period, period, part(period, 0, 1), tail});
  const std::vector<Record> records = records_of(old_bytes, new_bytes);
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records[0], copy(100, 40));
}

TEST(Walk, ACandidateRightAfterTheBestMatchIsExamined) {
  // The candidate at 100 matches 41 bytes (a length of 40); the one at 140,
  // where that match ends, is not inside it and matches the whole new file.
  const Bytes period = testing::noise(40, 39);
  const Bytes tail = testing::noise(200, 45);
  const Bytes old_bytes =
      join({testing::noise(100, 46), period, period, part(period, 0, 1), tail, testing::noise(50, 47)});
  const Bytes new_bytes = join({period, part(period, 0, 1), tail});
  const std::vector<Record> records = records_of(old_bytes, new_bytes);
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records[0], copy(140, 240));
}

// Two different blocks with the same hash, found by the birthday paradox
// among 2^18 random blocks.
std::pair<Bytes, Bytes> colliding_blocks() {
  const std::size_t count = 1u << 18;
  const Bytes bytes = testing::noise(count * 16, 70);
  std::vector<std::pair<std::uint32_t, std::size_t>> hashes(count);
  for (std::size_t i = 0; i < count; ++i) hashes[i] = {block_hash(bytes.data() + i * 16), i};
  std::sort(hashes.begin(), hashes.end());
  for (std::size_t i = 1; i < count; ++i) {
    if (hashes[i].first == hashes[i - 1].first) {
      return {part(bytes, hashes[i - 1].second * 16, 16), part(bytes, hashes[i].second * 16, 16)};
    }
  }
  ADD_FAILURE() << "no collision";
  return {};
}

TEST(Walk, ACandidateWithTheSameHashIsComparedByteForByte) {
  const auto [filed, looked_up] = colliding_blocks();
  ASSERT_NE(filed, looked_up);
  // Both blocks are followed by the same bytes: only the comparison of the
  // 16 bytes themselves keeps the old block from standing in for the new.
  const Bytes after = testing::noise(40, 71);
  const Bytes old_bytes = join({testing::noise(20, 72), filed, after, testing::noise(20, 73)});
  const Bytes new_bytes = join({looked_up, after, testing::noise(20, 74)});
  const std::vector<Record> records = records_of(old_bytes, new_bytes);
  ASSERT_FALSE(records.empty());
  EXPECT_FALSE(records[0].copy);  // the copy of `after` comes second
}

TEST(Walk, AMatchShorterThan32WithdrawsItsEntry) {
  for (std::uint32_t length : {31u, 32u}) {
    const Bytes shared = testing::noise(length + 1, 40);
    const Bytes old_bytes = join({testing::noise(50, 41), shared, testing::noise(50, 42)});
    const Bytes new_bytes = join({shared, testing::noise(9, 43), shared, testing::noise(50, 44)});
    const std::uint32_t second = length + 1 + 9;
    const std::vector<Record> records = records_of(old_bytes, new_bytes);
    ASSERT_GE(records.size(), 3u) << length;
    EXPECT_EQ(records[0], copy(50, length));
    if (length == 32) {
      // Literal up to the second copy, then the same copy again.
      EXPECT_EQ(records[1].length, second - length);
      EXPECT_EQ(records[2], copy(50, 32));
    } else {
      // Withdrawn: the walk finds the run again only two bytes further on.
      EXPECT_EQ(records[1].length, second + 2 - length);
      EXPECT_EQ(records[2], copy(52, length - 2));
    }
  }
}

// Bytes read on demand only (no bytes()), each read counted.
class CountingSource final : public ByteSource {
 public:
  CountingSource(const Bytes& bytes, std::string name) : bytes_(bytes), name_(std::move(name)) {}
  const std::string& name() const override { return name_; }
  std::uint64_t size() const override { return bytes_.size(); }
  std::size_t read_at(std::uint64_t offset, void* buffer, std::size_t length) override {
    ++reads;
    if (offset >= bytes_.size()) return 0;
    const std::size_t got = std::min<std::size_t>(length, bytes_.size() - static_cast<std::size_t>(offset));
    std::memcpy(buffer, bytes_.data() + offset, got);
    return got;
  }
  int reads = 0;

 private:
  const Bytes& bytes_;
  std::string name_;
};

// Each unit of this new file looks up the block at the old file's end
// (completed with zeros) and then its start. Asking the cache for the
// former must not refill the chunk that holds the whole old file, or the
// latter reads the file again: every unit would cost a read of it all.
TEST(Walk, BlocksAtTheOldFilesEndAreServedWithoutReadingItAgain) {
  const Bytes old_bytes = testing::noise(200000, 80);
  Bytes unit = join({part(old_bytes, old_bytes.size() - 8, 8), Bytes(8, 0), part(old_bytes, 0, 40)});
  unit.push_back(static_cast<std::uint8_t>(old_bytes[40] ^ 0xFF));
  std::vector<int> reads;
  for (int units : {10, 200}) {
    Bytes new_bytes;
    for (int i = 0; i < units; ++i) new_bytes.insert(new_bytes.end(), unit.begin(), unit.end());
    CountingSource old_file(old_bytes, "old.bin");
    MemorySource new_file(new_bytes.data(), new_bytes.size(), "new.bin");
    MemorySink patch;
    BuildEvents quiet;
    patch_build(old_file, new_file, "old.bin", "new.bin", patch, quiet);
    EXPECT_TRUE(testing::replay_patch(testing::to_bytes(patch.bytes()), old_bytes) == new_bytes);
    reads.push_back(old_file.reads);
  }
  EXPECT_EQ(reads[0], reads[1]);
}

}  // namespace
}  // namespace quorvanta
