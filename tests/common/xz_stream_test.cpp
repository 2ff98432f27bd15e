#include "common/xz_stream.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/error.h"
#include "common/features.h"
#include "common/gzip_stream.h"
#include "support/compressed_content.h"
#ifdef QUORVANTA_HAVE_LZMA
#include "support/lzma_reference.h"
#endif

namespace quorvanta {
namespace {

using Bytes = std::vector<std::uint8_t>;

class Xz : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!feature_available(Feature::xz_container)) GTEST_SKIP() << "this build has no liblzma";
  }
};

Bytes compress(const Bytes& content, std::size_t piece, std::uint64_t expected_size = 0) {
  MemorySink compressed("p.xz");
  XzSink sink(compressed, expected_size);
  return testing::compressed_in_pieces(sink, compressed, content, piece);
}

ErrorCode refusal(const Bytes& xz, std::uint64_t limit = 0x80000000u) {
  MemorySource source(xz.data(), xz.size(), "p.xz");
  try {
    xz_decompress(source, limit);
  } catch (const Error& error) {
    EXPECT_EQ(error.subject(), "p.xz");
    EXPECT_EQ(error.related(), "xz");
    return error.code();
  }
  return ErrorCode::none;
}

// Whatever the size, however the bytes arrive and whatever size was
// expected, the xz file holds exactly what was given: liblzma's own
// decoder reads it back, and so does ours from held bytes and from a
// source read on demand.
TEST_F(Xz, RoundTripGivesTheContentBack) {
  for (std::size_t size : {0u, 1u, 65535u, 65536u, 65537u, 300000u}) {
    for (std::size_t piece : {1u, 5u, 70000u}) {
      if (piece == 1 && size > 70000) continue;
      const Bytes content = testing::compressible_bytes(size, static_cast<std::uint32_t>(size));
      // Expected sizes below, at and above the content.
      for (std::uint64_t expected : {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{size}}) {
        SCOPED_TRACE("size " + std::to_string(size) + ", pieces of " + std::to_string(piece) + ", expected " +
                     std::to_string(expected));
        const Bytes xz = compress(content, piece, expected);
        ASSERT_GE(xz.size(), 32u);
#ifdef QUORVANTA_HAVE_LZMA
        EXPECT_EQ(testing::lzma_unxz(xz), content);
        // And what xz itself writes (a CRC-64 check), ours reads.
        const Bytes by_xz = testing::lzma_xz(content);
        MemorySource xz_made(by_xz.data(), by_xz.size());
        EXPECT_EQ(testing::content_of(xz_decompress(xz_made)), content);
#endif
        MemorySource held(xz.data(), xz.size());
        EXPECT_TRUE(xz_detect(held));
        EXPECT_FALSE(gzip_detect(held));
        EXPECT_EQ(testing::content_of(xz_decompress(held)), content);
        testing::ShortReadSource on_demand(xz, "p.xz");
        EXPECT_EQ(testing::content_of(xz_decompress(on_demand)), content);
        // However the content was handed over, the same bytes.
        if (piece == 5) {
          EXPECT_EQ(xz, compress(content, 70001, expected));
        }
      }
    }
  }
}

TEST(XzWindow, FitsTheExpectedContent) {
  const std::pair<std::uint64_t, std::uint32_t> cases[] = {
      {0, 8u << 20},  // unknown: the largest
      {1, 256u << 10},      {256u << 10, 256u << 10},   {(256u << 10) + 1, 512u << 10}, {3000000, 4u << 20},
      {8u << 20, 8u << 20}, {(8u << 20) + 1, 8u << 20}, {0x7FFFFFFF, 8u << 20},
  };
  for (const auto& [expected, window] : cases) EXPECT_EQ(xz_window_size(expected), window) << expected;
}

// A quarter of the content, as a power of two, from 2 MiB to 8 MiB.
TEST(XzBlocks, AreAQuarterOfTheContentWithinBounds) {
  const std::pair<std::uint64_t, std::uint32_t> cases[] = {
      {0, 8u << 20},
      {1, 2u << 20},
      {(16u << 20) - 1, 2u << 20},
      {16u << 20, 4u << 20},
      {(32u << 20) - 1, 4u << 20},
      {32u << 20, 8u << 20},
      {0x7FFFFFFF, 8u << 20},
  };
  for (const auto& [expected, block] : cases) EXPECT_EQ(xz_block_size(expected), block) << expected;
}

// Blocks are shared out over threads, and the bytes are the same on any
// number of them; liblzma reads every block back.
TEST_F(Xz, TheBytesAreTheSameWhateverTheThreads) {
  const Bytes content = testing::compressible_bytes(300000, 9);
  const auto on_threads = [&](std::uint32_t threads) {
    MemorySink compressed("p.xz");
    XzSink sink(compressed, content.size(), threads, 64 * 1024);
    sink.append(content.data(), content.size());
    sink.commit();
    return testing::to_bytes(compressed.bytes());
  };
  const Bytes one = on_threads(1);
  for (std::uint32_t threads : {2u, 5u, 0u}) EXPECT_TRUE(on_threads(threads) == one) << threads << " threads";
#ifdef QUORVANTA_HAVE_LZMA
  EXPECT_TRUE(testing::lzma_unxz(one) == content);
#endif
  MemorySource source(one.data(), one.size());
  EXPECT_TRUE(testing::content_of(xz_decompress(source)) == content);
}

TEST(XzDetect, PlainPatchesAndGzipAreNotTakenForXz) {
  for (int first : {0x00, 0x02, 0x04, 0x0B, 0x13, 0x03, 0x0D, 0x15, 0x05, 0x09, 0x11, 0x01, int{'Q'}, 0x1F}) {
    Bytes patch = {static_cast<std::uint8_t>(first), '7', 'z', 'X', 'Z', 0x00, 0x00};
    MemorySource source(patch.data(), patch.size());
    EXPECT_FALSE(xz_detect(source)) << first;
  }
  // The magic, cut short.
  Bytes five = {0xFD, '7', 'z', 'X', 'Z'};
  MemorySource short_source(five.data(), five.size());
  EXPECT_FALSE(xz_detect(short_source));
}

// An xz file cut at any length is refused, never read as a shorter patch.
TEST_F(Xz, CutAtEveryLengthIsRefused) {
  const Bytes xz = compress(testing::compressible_bytes(5000, 2), 5000);
  for (std::size_t length = 0; length < xz.size(); ++length) {
    EXPECT_EQ(refusal(Bytes(xz.begin(), xz.begin() + static_cast<std::ptrdiff_t>(length))), ErrorCode::damaged)
        << "cut at " << length;
  }
}

// Damage in every part of the file, and what may and may not follow it.
TEST_F(Xz, DamageIsRefused) {
  const Bytes xz = compress(testing::compressible_bytes(5000, 3), 5000);
  const std::size_t size = xz.size();
  struct Case {
    const char* where;
    std::size_t at;  // the byte changed (size: none)
    Bytes appended;
    ErrorCode expected;
  };
  const Case cases[] = {
      {"the stream header's flags", 7, {}, ErrorCode::damaged},
      {"the stream header's CRC-32", 9, {}, ErrorCode::damaged},
      {"the block header", 13, {}, ErrorCode::damaged},
      {"the compressed data", size / 2, {}, ErrorCode::damaged},
      // From the end: the stream footer (12 bytes), the index (12), the check (4).
      {"the block's check", size - 26, {}, ErrorCode::damaged},
      {"the index", size - 20, {}, ErrorCode::damaged},
      {"the stream footer's CRC-32", size - 12, {}, ErrorCode::damaged},
      {"the footer's magic", size - 1, {}, ErrorCode::damaged},
      {"a byte after the file", size, {'x'}, ErrorCode::damaged},
      {"three zeros after the file", size, {0, 0, 0}, ErrorCode::damaged},
      {"a gzip member after the file",
       size,
       {0x1F, 0x8B, 8, 0, 0, 0, 0, 0, 0, 255, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0},
       ErrorCode::damaged},
      // Stream padding, a multiple of four zero bytes, is part of an xz file.
      {"four zeros after the file", size, {0, 0, 0, 0}, ErrorCode::none},
  };
  for (const Case& c : cases) {
    Bytes damaged = xz;
    if (c.at < size) damaged[c.at] ^= 0x40;
    damaged.insert(damaged.end(), c.appended.begin(), c.appended.end());
    EXPECT_EQ(refusal(damaged), c.expected) << c.where;
  }
}

// Two xz files back to back are one, as for xz -d.
TEST_F(Xz, ConcatenatedStreamsAreOneContent) {
  const Bytes first = testing::compressible_bytes(3000, 4);
  const Bytes second = testing::compressible_bytes(70000, 5);
  Bytes xz = compress(first, 3000);
  const Bytes more = compress(second, 3000);
  xz.insert(xz.end(), {0, 0, 0, 0});
  xz.insert(xz.end(), more.begin(), more.end());
  Bytes content = first;
  content.insert(content.end(), second.begin(), second.end());
  MemorySource source(xz.data(), xz.size());
  EXPECT_EQ(testing::content_of(xz_decompress(source)), content);
}

// Content that reaches the limit is refused as it streams, before anything
// is kept; one byte less is read.
TEST_F(Xz, ContentReachingTheLimitIsRefused) {
  const Bytes zeros(200000, 0);
  const Bytes xz = compress(zeros, 200000);
  EXPECT_LT(xz.size(), 1000u);
  EXPECT_EQ(refusal(xz, 200000), ErrorCode::too_big);
  EXPECT_EQ(refusal(xz, 200001), ErrorCode::none);
}

// However the stored bytes are cut into pieces, the streaming decoder gives
// what the whole-file reader gives, and refuses what it refuses with the
// same code: cut at every length, damaged, followed by stray bytes, by
// padding of the wrong and of the right length, and by another stream with
// and without padding before it.
TEST_F(Xz, AnyPiecesDecodeAsTheWholeFileReads) {
  const Bytes xz = compress(testing::compressible_bytes(5000, 6), 5000);
  const Bytes second = compress(testing::compressible_bytes(70000, 7), 4000);
  Bytes padded_second = {0, 0, 0, 0};
  padded_second.insert(padded_second.end(), second.begin(), second.end());
  std::vector<Bytes> files =
      testing::cut_damaged_and_followed(xz, {{'x'}, {0, 0, 0}, {0, 0, 0, 0}, {0xFD, '7'}, second, padded_second});
  files.push_back({'Q', 'u'});
  testing::expect_pieces_decode_as_whole<XzDecoder>(files, "p.xz",
                                                    [](ByteSource& source) { return xz_decompress(source); });
}

// The decoder holds the same memory whatever the content's size, and
// refuses content that reaches its limit as it streams.
TEST_F(Xz, TheDecoderHoldsFixedMemoryAndRefusesContentAtTheLimit) {
  const auto decoded = [](const Bytes& xz, std::size_t piece, std::uint64_t limit = 0x80000000u) {
    return testing::decode_in_pieces<XzDecoder>(xz, piece, "p.xz", limit);
  };
  // The same expected size gives both the same window.
  const testing::Decoded small =
      decoded(compress(testing::compressible_bytes(256 * 1024, 8), 1 << 20, 4u << 20), 65536);
  const testing::Decoded large = decoded(compress(testing::compressible_bytes(4 << 20, 9), 1 << 20, 4u << 20), 65536);
  ASSERT_EQ(large.content.size(), std::size_t{4} << 20);
  EXPECT_EQ(large.largest_footprint, small.largest_footprint);
  EXPECT_LT(large.largest_footprint, std::size_t{8} << 20);
  const Bytes zeros = compress(Bytes(200000, 0), 200000);
  EXPECT_EQ(decoded(zeros, 10, 200000).refusal, ErrorCode::too_big);
  EXPECT_EQ(decoded(zeros, 10, 200001).refusal, ErrorCode::none);
}

// A build without liblzma still knows an xz file, and says it can't read
// or write one rather than take it for something else.
TEST(XzUnavailable, SaysSoWhenTheBuildHasNoLiblzma) {
  if (feature_available(Feature::xz_container)) GTEST_SKIP() << "this build has liblzma";
  const Bytes xz = {0xFD, '7', 'z', 'X', 'Z', 0x00, 0x00, 0x04};
  MemorySource source(xz.data(), xz.size(), "p.xz");
  EXPECT_TRUE(xz_detect(source));
  try {
    xz_decompress(source);
    ADD_FAILURE() << "an xz file was read";
  } catch (const Error& error) {
    EXPECT_EQ(error.code(), ErrorCode::invalid_argument);
    EXPECT_EQ(error.detail(), ErrorDetail::container_unavailable);
    EXPECT_EQ(error.subject(), "p.xz");
    EXPECT_EQ(error.related(), "xz");
  }
  MemorySink inner("out.xz");
  try {
    XzSink sink(inner);
    ADD_FAILURE() << "an xz sink was made";
  } catch (const Error& error) {
    EXPECT_EQ(error.detail(), ErrorDetail::container_unavailable);
    EXPECT_EQ(error.subject(), "out.xz");
  }
}

}  // namespace
}  // namespace quorvanta
