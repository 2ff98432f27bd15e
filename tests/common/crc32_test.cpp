#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "common/crc32.h"
#include "common/error.h"
#include "common/file_source.h"
#include "support/temp_dir.h"

#ifdef QUORVANTA_HAVE_ZLIB
#include <zlib.h>
#endif

namespace quorvanta {
namespace {

std::uint32_t crc_of(const std::string& text) { return crc32_update(0, text.data(), text.size()); }

std::vector<unsigned char> random_bytes(std::size_t size, std::uint32_t seed) {
  std::mt19937 generator(seed);
  std::vector<unsigned char> bytes(size);
  for (auto& byte : bytes) byte = static_cast<unsigned char>(generator());
  return bytes;
}

TEST(Crc32, KnownValues) {
  struct Case {
    std::string text;
    std::uint32_t crc;
  };
  const Case cases[] = {
      {"", 0x00000000u},
      {"a", 0xE8B7BE43u},
      {"123456789", 0xCBF43926u},
      {"The quick brown fox jumps over the lazy dog", 0x414FA339u},
      {std::string(32, '\0'), 0x190A55ADu},
      {std::string(32, '\xFF'), 0xFF6CAB0Bu},
  };
  for (const Case& c : cases) EXPECT_EQ(crc_of(c.text), c.crc) << "\"" << c.text << "\"";
}

// Any split of a run into calls, at any alignment, gives the checksum of the
// whole run: catches a fault in the 16-byte fold, its tail or its alignment.
TEST(Crc32, SameResultHoweverTheBytesAreSplitOrAligned) {
  std::vector<unsigned char> bytes = random_bytes(200, 7);
  std::uint32_t whole = crc32_update(0, bytes.data(), bytes.size());
  for (std::size_t split = 0; split <= bytes.size(); ++split) {
    std::uint32_t crc = crc32_update(0, bytes.data(), split);
    crc = crc32_update(crc, bytes.data() + split, bytes.size() - split);
    ASSERT_EQ(crc, whole) << "split at " << split;
  }
  std::vector<unsigned char> shifted(bytes.size() + 16);
  for (std::size_t offset = 1; offset < 16; ++offset) {
    std::memcpy(shifted.data() + offset, bytes.data(), bytes.size());
    EXPECT_EQ(crc32_update(0, shifted.data() + offset, bytes.size()), whole) << "offset " << offset;
  }
}

#ifdef QUORVANTA_HAVE_ZLIB
TEST(Crc32, MatchesZlibAtEveryLengthAroundTheFold) {
  std::vector<unsigned char> bytes = random_bytes(1 << 16, 11);
  for (std::size_t length = 0; length < bytes.size(); length = length < 80 ? length + 1 : length * 3 + 1) {
    unsigned long expected = ::crc32(0L, bytes.data(), static_cast<uInt>(length));
    ASSERT_EQ(crc32_update(0, bytes.data(), length), expected) << "length " << length;
  }
}
#endif

// The folding path gives the tables' checksum at every length from where it
// starts, at every alignment, and continued from any register: a wrong
// constant or a slip in a lane, the tail or the reduction shows here.
TEST(Crc32, FoldingGivesTheTablesChecksum) {
  if (!crc32_folds()) GTEST_SKIP() << "this processor has no carry-less multiplication";
  const std::vector<unsigned char> bytes = random_bytes((1 << 20) + 64, 13);
  for (std::size_t length = 200; length <= 1200; ++length) {
    for (std::size_t offset : {0u, 1u, 7u, 15u}) {
      const unsigned char* at = bytes.data() + offset;
      ASSERT_EQ(crc32_update(0, at, length), crc32_update_by_tables(0, at, length)) << length << " at " << offset;
    }
  }
  for (std::uint32_t start : {0u, 1u, 0xFFFFFFFFu, 0x12345678u}) {
    for (std::size_t length : {std::size_t{4096}, std::size_t{65537}, std::size_t{1} << 20}) {
      EXPECT_EQ(crc32_update(start, bytes.data() + 3, length), crc32_update_by_tables(start, bytes.data() + 3, length))
          << length << " from " << start;
    }
  }
  const std::vector<unsigned char> zeros(4096, 0), ones(4096, 0xFF);
  EXPECT_EQ(crc32_update(0, zeros.data(), zeros.size()), crc32_update_by_tables(0, zeros.data(), zeros.size()));
  EXPECT_EQ(crc32_update(0, ones.data(), ones.size()), crc32_update_by_tables(0, ones.data(), ones.size()));
}

TEST(Crc32, OfASourceIsThatOfItsBytesAndAShortOneIsRefused) {
  testing::TempDir dir;
  std::vector<unsigned char> bytes = random_bytes(600 * 1024 + 5, 3);  // more than one read buffer
  testing::write_file(dir.file("f"), bytes);
  std::unique_ptr<FileSource> file = FileSource::open(dir.file("f"));
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(crc32_source(*file), crc32_update(0, bytes.data(), bytes.size()));
  MemorySource held(bytes.data(), bytes.size());
  EXPECT_EQ(crc32_source(held), crc32_update(0, bytes.data(), bytes.size()));
  MemorySource empty(bytes.data(), 0);
  EXPECT_EQ(crc32_source(empty), 0u);

  // The file shrinks after it was opened: what it no longer has is not made up.
  std::unique_ptr<FileSource> on_demand = FileSource::open(dir.file("f"), FileAccess::on_demand);
  file.reset();  // a mapped file can't be cut on Windows
  testing::write_file(dir.file("f"), std::vector<unsigned char>(bytes.begin(), bytes.begin() + 1000));
  EXPECT_THROW(crc32_source(*on_demand), Error);
}

}  // namespace
}  // namespace quorvanta
