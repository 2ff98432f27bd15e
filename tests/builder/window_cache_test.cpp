#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>
#include <vector>

#include "builder/window_cache.h"
#include "builder_test_support.h"
#include "common/error.h"
#include "common/file_source.h"
#include "common/limits.h"

namespace quorvanta {
namespace {

using testing::Bytes;
using testing::TempDir;

struct Range {
  std::uint32_t start, end;
  bool operator==(const Range&) const = default;
  friend void PrintTo(const Range& range, std::ostream* out) { *out << range.start << "-" << range.end; }
};

// The chunks' windows from the head to the tail.
std::vector<Range> recency(const FileWindowCache& cache) {
  std::vector<Range> list;
  for (const CacheChunk* chunk = cache.head; chunk != nullptr; chunk = chunk->next) {
    list.push_back({chunk->start, chunk->end});
    if (list.size() > cache.chunk_count) break;  // a cycle
  }
  return list;
}

// The chunk numbers (in load order) from the head to the tail.
std::vector<std::size_t> order(const FileWindowCache& cache) {
  std::vector<std::size_t> list;
  for (const CacheChunk* chunk = cache.head; chunk != nullptr && list.size() <= cache.chunk_count;
       chunk = chunk->next) {
    list.push_back(static_cast<std::size_t>(chunk - cache.chunk_table.data()));
  }
  return list;
}

// A file in a scratch folder, loaded into a cache. Read on demand: a file
// opened whole has its bytes in memory already, and they are the one chunk.
struct Loaded {
  Loaded(const Bytes& bytes, CacheKind kind, FileAccess access = FileAccess::on_demand) : content(bytes) {
    testing::write_file(dir.file("f"), bytes);
    file = FileSource::open(dir.file("f"), access);
    cache_load(*file, cache, kind, size);
  }
  Bytes expected(std::uint32_t pos, std::uint32_t len) const {
    Bytes bytes(len, 0);
    for (std::uint32_t i = 0; i < len && pos + i < content.size(); ++i) bytes[i] = content[pos + i];
    return bytes;
  }
  Bytes fetched(std::uint32_t pos, std::uint32_t len) {
    const std::uint8_t* at = cache_fetch(cache, pos, len);
    return Bytes(at, at + len);
  }
  TempDir dir;
  Bytes content;
  std::unique_ptr<FileSource> file;
  FileWindowCache cache;
  std::uint32_t size = 12345;
};

TEST(CacheLoad, NewFileOf100000BytesFillsFourChunksInFileOrder) {
  Loaded loaded(testing::noise(100000, 1), CacheKind::new_file);
  EXPECT_EQ(loaded.size, 100000u);
  EXPECT_EQ(loaded.cache.chunk_size, 32768u);
  EXPECT_EQ(loaded.cache.chunk_count, 4u);
  EXPECT_EQ(recency(loaded.cache), (std::vector<Range>{{0, 32768}, {32768, 65536}, {65536, 98304}, {98304, 100000}}));
  EXPECT_EQ(loaded.fetched(98000, 16), loaded.expected(98000, 16));
}

TEST(CacheLoad, ANewFileBeyond2MiBIsReadOnDemandIntoTheLeastRecentChunk) {
  Loaded loaded(testing::noise(3000000, 2), CacheKind::new_file);
  ASSERT_EQ(loaded.cache.chunk_count, 64u);
  EXPECT_EQ(loaded.cache.chunk_table[63].start, 2064384u);
  EXPECT_EQ(loaded.cache.chunk_table[63].end, 2097152u);
  EXPECT_EQ(loaded.fetched(2500000, 16), loaded.expected(2500000, 16));
  EXPECT_EQ(loaded.cache.head, &loaded.cache.chunk_table[63]);
  EXPECT_EQ(recency(loaded.cache).front(), (Range{2500000, 2532768}));
  EXPECT_EQ(order(loaded.cache).size(), 64u);
}

TEST(CacheLoad, OldFileGeometries) {
  const Bytes small = testing::noise(50000, 3);
  {
    Loaded whole(small, CacheKind::old_file);
    EXPECT_EQ(whole.cache.chunk_size, 50032u);
    EXPECT_EQ(whole.cache.chunk_count, 1u);
    EXPECT_EQ(recency(whole.cache), (std::vector<Range>{{0, 50000}}));
  }
  testing::ChunkedOldCache chunked;
  {
    Loaded loaded(small, CacheKind::old_file);
    EXPECT_EQ(loaded.cache.chunk_size, 16384u);
    EXPECT_EQ(loaded.cache.chunk_count, 4u);
    EXPECT_EQ(recency(loaded.cache).back(), (Range{49152, 50000}));
  }
  {
    Loaded large(testing::noise(13 * 1024 * 1024, 4), CacheKind::old_file);
    EXPECT_EQ(large.cache.chunk_count, 768u);
    EXPECT_EQ(recency(large.cache).back(), (Range{768 * 16384 - 16384, 768 * 16384}));
  }
}

TEST(CacheLoad, AnEmptyFileGivesNoChunks) {
  for (CacheKind kind : {CacheKind::old_file, CacheKind::new_file}) {
    Loaded loaded({}, kind);
    EXPECT_EQ(loaded.size, 0u);
    EXPECT_EQ(loaded.cache.chunk_count, 0u);
    EXPECT_EQ(loaded.cache.head, nullptr);
  }
}

// The error `work` throws: a read failure naming the file, or whatever it is.
template <typename Work>
Error error_of(Work work) {
  try {
    work();
  } catch (const Error& error) {
    return error;
  }
  ADD_FAILURE() << "nothing was thrown";
  return Error(ErrorCode::none, ErrorDetail::none);
}

TEST(CacheLoad, AFileOf2GiBIsRefusedByName) {
  TempDir dir;
  const std::string path = dir.file("huge.bin");
  testing::write_file(path, Bytes{});
  std::filesystem::resize_file(path, 0x80000000u);  // sparse
  std::unique_ptr<FileSource> file = FileSource::open(path);
  FileWindowCache cache;
  std::uint32_t size = 0;
  const Error error = error_of([&] { cache_load(*file, cache, CacheKind::new_file, size); });
  EXPECT_EQ(error.code(), ErrorCode::too_big);
  EXPECT_EQ(error.detail(), ErrorDetail::file_too_big);
  EXPECT_EQ(error.subject(), path);
  EXPECT_EQ(error.actual(), 0x80000000);
  EXPECT_EQ(error.limit(), 0x80000000);
  EXPECT_EQ(size_below_limit(0x7FFFFFFFu, path), 0x7FFFFFFFu);
}

TEST(CacheFetch, RecencyOrderOnHitsAndMisses) {
  Loaded five(testing::noise(5 * 32768, 6), CacheKind::new_file);
  five.fetched(2 * 32768 + 100, 16);  // a hit on the third chunk
  EXPECT_EQ(order(five.cache), (std::vector<std::size_t>{2, 0, 1, 3, 4}));
  five.fetched(2 * 32768 + 200, 1);  // a hit on the head
  EXPECT_EQ(order(five.cache), (std::vector<std::size_t>{2, 0, 1, 3, 4}));

  Loaded three(testing::noise(3 * 32768, 7), CacheKind::new_file);
  EXPECT_EQ(three.fetched(32768 - 8, 16), three.expected(32768 - 8, 16));  // held by no chunk whole
  EXPECT_EQ(order(three.cache), (std::vector<std::size_t>{2, 0, 1}));
  EXPECT_EQ(recency(three.cache).front(), (Range{32760, 32760 + 32768}));
}

TEST(CacheFetch, TheEndOfTheFileReadsAsZeros) {
  // A chunk of a window: the request past its end refills it from there on.
  Loaded windowed(testing::noise(100, 8), CacheKind::new_file);
  EXPECT_EQ(windowed.fetched(96, 16), windowed.expected(96, 16));
  EXPECT_EQ(recency(windowed.cache), (std::vector<Range>{{96, 100}}));
  // The whole file in one chunk: the zeros come without a refill, so the
  // next request anywhere else needs no read of the whole file either.
  Loaded whole(testing::noise(100, 8), CacheKind::old_file);
  ASSERT_EQ(whole.cache.chunk_count, 1u);
  EXPECT_EQ(whole.fetched(96, 16), whole.expected(96, 16));
  EXPECT_EQ(whole.fetched(99, 16), whole.expected(99, 16));
  EXPECT_EQ(recency(whole.cache), (std::vector<Range>{{0, 100}}));
  EXPECT_EQ(whole.fetched(10, 16), whole.expected(10, 16));
  EXPECT_EQ(recency(whole.cache), (std::vector<Range>{{0, 100}}));
}

// Bytes already in memory are the chunk: nothing is copied, in either cache.
TEST(CacheLoad, BytesInMemoryAreUsedAsTheyAre) {
  const Bytes bytes = testing::noise(3000000, 12);
  for (CacheKind kind : {CacheKind::old_file, CacheKind::new_file}) {
    MemorySource source(bytes.data(), bytes.size(), "held");
    FileWindowCache cache;
    std::uint32_t size = 0;
    cache_load(source, cache, kind, size);
    EXPECT_EQ(size, bytes.size());
    ASSERT_EQ(cache.chunk_count, 1u);
    EXPECT_EQ(cache.head->data, bytes.data());
    EXPECT_EQ(cache_fetch(cache, 2500000, 16), bytes.data() + 2500000);
    const std::uint8_t* tail = cache_fetch(cache, 2999990, 16);
    EXPECT_TRUE(Bytes(tail, tail + 16) == [&] {
      Bytes expected(bytes.end() - 10, bytes.end());
      expected.resize(16, 0);
      return expected;
    }());
  }
}

TEST(CacheFetch, ARequestAtTheEndOfTheFileIsRefused) {
  for (std::uint32_t size : {0u, 100u}) {
    Loaded loaded(testing::noise(size, 9), CacheKind::new_file);
    const Error error = error_of([&] { cache_fetch(loaded.cache, size, 1); });
    EXPECT_EQ(error.code(), ErrorCode::cant_read) << size;
    EXPECT_EQ(error.detail(), ErrorDetail::read_past_end) << size;
    EXPECT_EQ(error.subject(), loaded.dir.file("f"));
  }
}

// A file that gives less than it measured when opened (it shrank, a read
// failed) would have zeros handed out as its bytes: refused instead.
TEST(CacheFetch, AFileShorterThanMeasuredIsRefused) {
  // 3,000,000 bytes: the load holds the first 2 MiB, the rest is read on
  // demand, from a file that is now 2,500,000 bytes long. (A file opened
  // whole is one chunk of its own bytes: its cut is found when the build
  // ends, BuildPatch.AnInputCutShortWhileItIsReadIsRefused.)
  {
    Loaded loaded(testing::noise(3000000, 9), CacheKind::new_file);
    std::filesystem::resize_file(loaded.dir.file("f"), 2500000);
    // Named: the user is told which file changed under the run.
    auto expect_ended_early = [&](const Error& error) {
      EXPECT_EQ(error.code(), ErrorCode::cant_read);
      EXPECT_EQ(error.detail(), ErrorDetail::source_ended_early);
      EXPECT_EQ(error.subject(), loaded.dir.file("f"));
    };
    expect_ended_early(error_of([&] { cache_fetch(loaded.cache, 2499990, 16); }));
    // Shrunk past the request: the read gives nothing at all, the same.
    std::filesystem::resize_file(loaded.dir.file("f"), 2100000);
    expect_ended_early(error_of([&] { cache_fetch(loaded.cache, 2200000, 16); }));
  }
}

// Whatever the requests, the bytes handed out are the file's (zeros past its
// end) and every chunk stays on the list exactly once.
TEST(CacheFetch, RandomRequestsAlwaysGetTheFileBytes) {
  testing::ChunkedOldCache chunked;
  struct Case {
    std::size_t size;
    CacheKind kind;
  } cases[] = {{3000000, CacheKind::new_file}, {13 * 1024 * 1024 + 5, CacheKind::old_file}};
  for (const Case& c : cases) {
    Loaded loaded(testing::noise(c.size, 10), c.kind);
    std::mt19937 rng(11);
    std::uint32_t pos = 0;
    for (int i = 0; i < 20000; ++i) {
      const std::uint32_t len = rng() % 2 == 0 ? 16 : 1;
      // A quarter anywhere, a quarter in the last 64 bytes (where a block
      // runs past the end), the rest a little after the previous request,
      // as the builder reads.
      const std::uint32_t size = static_cast<std::uint32_t>(c.size);
      const auto pick = [&rng](std::uint32_t below) { return static_cast<std::uint32_t>(rng() % below); };
      switch (pick(4)) {
        case 0: pos = pick(size); break;
        case 1: pos = size - 64 + pick(64); break;
        default: pos = std::min(pos + pick(64), size - 1);
      }
      ASSERT_EQ(loaded.fetched(pos, len), loaded.expected(pos, len)) << c.size << " at " << pos;
      const std::uint8_t* head_data = loaded.cache.head->data;
      ASSERT_EQ(*head_data, loaded.content[loaded.cache.head->start]);
    }
    const std::vector<std::size_t> list = order(loaded.cache);
    EXPECT_EQ(list.size(), loaded.cache.chunk_count);
    EXPECT_EQ(std::set<std::size_t>(list.begin(), list.end()).size(), loaded.cache.chunk_count);
  }
}

}  // namespace
}  // namespace quorvanta
