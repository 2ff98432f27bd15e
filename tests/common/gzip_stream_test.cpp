#include "common/gzip_stream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "common/error.h"
#include "support/zlib_reference.h"

namespace quorvanta {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes random_bytes(std::size_t size, std::uint32_t seed) {
  std::mt19937 generator(seed);
  Bytes bytes(size);
  // Runs of few values, so the content compresses as a patch's records do.
  for (auto& byte : bytes) byte = static_cast<std::uint8_t>(generator() % 7);
  return bytes;
}

Bytes compress(const Bytes& content, std::size_t piece) {
  MemorySink compressed("p.gz");
  GzipSink sink(compressed);
  for (std::size_t at = 0; at < content.size(); at += piece) {
    sink.append(content.data() + at, std::min(piece, content.size() - at));
  }
  EXPECT_EQ(sink.appended(), content.size());
  sink.commit();
  EXPECT_TRUE(compressed.committed());
  const std::string& bytes = compressed.bytes();
  return Bytes(bytes.begin(), bytes.end());
}

// A source that reads on demand, as a file too large to hold would.
class OnDemandSource final : public ByteSource {
 public:
  explicit OnDemandSource(const Bytes& bytes) : bytes_(bytes) {}
  const std::string& name() const override { return name_; }
  std::uint64_t size() const override { return bytes_.size(); }
  std::size_t read_at(std::uint64_t offset, void* buffer, std::size_t length) override {
    // Short reads, to exercise the refill.
    return MemorySource(bytes_.data(), bytes_.size()).read_at(offset, buffer, std::min<std::size_t>(length, 999));
  }

 private:
  const Bytes& bytes_;
  std::string name_ = "p.gz";
};

Bytes content_of(const HeldSource& held) { return Bytes(held.bytes(), held.bytes() + held.size()); }

ErrorCode refusal(const Bytes& gzip, std::uint64_t limit = 0x80000000u) {
  MemorySource source(gzip.data(), gzip.size(), "p.gz");
  try {
    gzip_decompress(source, limit);
  } catch (const Error& error) {
    EXPECT_EQ(error.subject(), "p.gz");
    EXPECT_EQ(error.related(), "gzip");
    return error.code();
  }
  return ErrorCode::none;
}

// Whatever the size and however the bytes arrive, the gzip file holds
// exactly what was given: zlib reads it back, and so does our reader from
// held bytes and from a source read on demand.
TEST(Gzip, RoundTripGivesTheContentBack) {
  for (std::size_t size : {0u, 1u, 65535u, 65536u, 65537u, 300000u}) {
    for (std::size_t piece : {1u, 5u, 70000u}) {
      if (piece == 1 && size > 70000) continue;
      Bytes content = random_bytes(size, static_cast<std::uint32_t>(size));
      Bytes gzip = compress(content, piece);
      SCOPED_TRACE("size " + std::to_string(size) + ", pieces of " + std::to_string(piece));
      ASSERT_GE(gzip.size(), 18u);
      EXPECT_EQ(gzip[0], 0x1F);
      EXPECT_EQ(gzip[1], 0x8B);
      EXPECT_EQ(testing::zlib_gunzip(gzip), content);
      MemorySource held(gzip.data(), gzip.size());
      EXPECT_TRUE(gzip_detect(held));
      EXPECT_EQ(content_of(gzip_decompress(held)), content);
      OnDemandSource on_demand(gzip);
      EXPECT_EQ(content_of(gzip_decompress(on_demand)), content);
    }
  }
}

// No time stamp and no system in the header: the same content always
// compresses to the same bytes, on every platform.
TEST(Gzip, HeaderCarriesNoTimeAndNoSystem) {
  Bytes gzip = compress(random_bytes(1000, 1), 100);
  EXPECT_EQ(gzip, compress(random_bytes(1000, 1), 333));
  EXPECT_EQ(Bytes(gzip.begin() + 4, gzip.begin() + 8), Bytes(4, 0));  // MTIME
  EXPECT_EQ(gzip[9], 255);                                            // OS: unknown
}

TEST(Gzip, PlainPatchesAreNotTakenForGzip) {
  // A patch starts with a flags byte the writer makes, or with its trailer.
  for (int flags : {0x00, 0x02, 0x04, 0x0B, 0x13, 0x03, 0x0D, 0x15, 0x05, 0x09, 0x11, 0x01, int{'Q'}}) {
    Bytes patch = {static_cast<std::uint8_t>(flags), 0x8B, 0x00};
    MemorySource source(patch.data(), patch.size());
    EXPECT_FALSE(gzip_detect(source)) << flags;
  }
  Bytes one = {0x1F};
  MemorySource short_source(one.data(), one.size());
  EXPECT_FALSE(gzip_detect(short_source));
}

// A gzip file cut at any length is refused, never read as a shorter patch.
TEST(Gzip, CutAtEveryLengthIsRefused) {
  Bytes gzip = compress(random_bytes(5000, 2), 5000);
  for (std::size_t length = 0; length < gzip.size(); ++length) {
    EXPECT_EQ(refusal(Bytes(gzip.begin(), gzip.begin() + static_cast<std::ptrdiff_t>(length))), ErrorCode::damaged)
        << "cut at " << length;
  }
}

TEST(Gzip, DamageIsRefused) {
  const Bytes gzip = compress(random_bytes(5000, 3), 5000);
  Bytes in_data = gzip;
  in_data[gzip.size() / 2] ^= 0x40;
  Bytes in_crc = gzip;
  in_crc[gzip.size() - 6] ^= 0x01;
  Bytes in_length = gzip;
  in_length[gzip.size() - 3] ^= 0x01;
  Bytes followed = gzip;
  followed.push_back('x');
  for (const Bytes* damaged : {&in_data, &in_crc, &in_length, &followed}) {
    EXPECT_EQ(refusal(*damaged), ErrorCode::damaged);
  }
}

// Two gzip files back to back are one, as for gunzip.
TEST(Gzip, ConcatenatedMembersAreOneContent) {
  Bytes first = random_bytes(3000, 4);
  Bytes second = random_bytes(70000, 5);
  Bytes gzip = compress(first, 3000);
  Bytes more = compress(second, 3000);
  gzip.insert(gzip.end(), more.begin(), more.end());
  Bytes content = first;
  content.insert(content.end(), second.begin(), second.end());
  MemorySource source(gzip.data(), gzip.size());
  EXPECT_EQ(content_of(gzip_decompress(source)), content);
}

// Content that reaches the limit is refused as it streams, before anything
// is kept; one byte less is read.
TEST(Gzip, ContentReachingTheLimitIsRefused) {
  Bytes zeros(200000, 0);
  Bytes gzip = compress(zeros, 200000);
  EXPECT_LT(gzip.size(), 1000u);
  EXPECT_EQ(refusal(gzip, 200000), ErrorCode::too_big);
  EXPECT_EQ(refusal(gzip, 200001), ErrorCode::none);
}

// What the streaming decoder makes of `gzip` fed `piece` bytes at a time:
// the content, or the refusal's code.
struct Decoded {
  Bytes content;
  ErrorCode refusal = ErrorCode::none;
  std::size_t largest_footprint = 0;
};

Decoded decode_in_pieces(const Bytes& gzip, std::size_t piece, std::uint64_t limit = 0x80000000u) {
  struct Collect final : StreamDecoder::Output {
    Bytes bytes;
    void take(const std::uint8_t* data, std::size_t length) override { bytes.insert(bytes.end(), data, data + length); }
  } collect;
  Decoded decoded;
  try {
    GzipDecoder decoder("p.gz", limit);
    for (std::size_t at = 0; at < gzip.size(); at += piece) {
      decoder.decode(gzip.data() + at, std::min(piece, gzip.size() - at), collect);
      decoded.largest_footprint = std::max(decoded.largest_footprint, decoder.footprint());
    }
    decoder.finish();
    EXPECT_EQ(decoder.decoded(), collect.bytes.size());
  } catch (const Error& error) {
    EXPECT_EQ(error.subject(), "p.gz");
    decoded.refusal = error.code();
  }
  decoded.content = std::move(collect.bytes);
  return decoded;
}

// However the stored bytes are cut into pieces, the decoder gives what the
// whole-file reader gives, and refuses what it refuses with the same code:
// cut at every length, damaged, followed by a stray byte, two members with
// the second's magic split between pieces.
TEST(GzipDecoder, AnyPiecesDecodeAsTheWholeFileReads) {
  const Bytes gzip = compress(random_bytes(5000, 6), 5000);
  std::vector<Bytes> streams;
  for (std::size_t length = 0; length <= gzip.size(); ++length) {
    streams.emplace_back(gzip.begin(), gzip.begin() + static_cast<std::ptrdiff_t>(length));
  }
  Bytes corrupt = gzip;
  corrupt[gzip.size() / 2] ^= 0x40;
  Bytes stray = gzip;
  stray.push_back(0x1F);
  Bytes two = gzip;
  const Bytes second = compress(random_bytes(70000, 7), 4000);
  two.insert(two.end(), second.begin(), second.end());
  for (const Bytes& more : {corrupt, stray, two, Bytes{'Q', 'u'}}) streams.push_back(more);
  for (const Bytes& stream : streams) {
    MemorySource source(stream.data(), stream.size(), "p.gz");
    Decoded whole;
    try {
      whole.content = content_of(gzip_decompress(source));
    } catch (const Error& error) {
      whole.refusal = error.code();
    }
    for (std::size_t piece : {std::size_t{1}, std::size_t{2}, std::size_t{7}, std::size_t{4096}, stream.size() + 1}) {
      const Decoded pieces = decode_in_pieces(stream, piece);
      EXPECT_EQ(pieces.refusal, whole.refusal) << stream.size() << " bytes in pieces of " << piece;
      if (whole.refusal == ErrorCode::none) {
        EXPECT_EQ(pieces.content, whole.content) << stream.size() << " bytes in pieces of " << piece;
      }
    }
  }
}

// The decoder holds the same memory whatever the content's size, and
// refuses content that reaches its limit as it streams.
TEST(GzipDecoder, HoldsFixedMemoryAndRefusesContentAtTheLimit) {
  const Decoded small = decode_in_pieces(compress(random_bytes(256 * 1024, 8), 1 << 20), 64 * 1024);
  const Decoded large = decode_in_pieces(compress(random_bytes(2 << 20, 9), 1 << 20), 64 * 1024);
  ASSERT_EQ(large.content.size(), std::size_t{2} << 20);
  EXPECT_EQ(large.largest_footprint, small.largest_footprint);
  EXPECT_LT(large.largest_footprint, std::size_t{256} * 1024);
  const Bytes zeros = compress(Bytes(200000, 0), 200000);
  EXPECT_EQ(decode_in_pieces(zeros, 10, 200000).refusal, ErrorCode::too_big);
  EXPECT_EQ(decode_in_pieces(zeros, 10, 200001).refusal, ErrorCode::none);
}

}  // namespace
}  // namespace quorvanta
