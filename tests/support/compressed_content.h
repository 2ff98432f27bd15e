// What the tests of the gzip and xz containers share: content that
// compresses as a patch's records do, a sink fed in pieces, a source that
// reads on demand in short reads, as a file too large to hold would, and
// a streaming decoder fed in pieces, checked against the whole-file reader.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "common/byte_stream.h"
#include "common/error.h"
#include "common/held_source.h"
#include "common/stream_decoder.h"
#include "support/temp_dir.h"

namespace quorvanta::testing {

// `size` seeded bytes in runs of few values.
inline Bytes compressible_bytes(std::size_t size, std::uint32_t seed) {
  std::mt19937 generator(seed);
  Bytes bytes(size);
  for (auto& byte : bytes) byte = static_cast<std::uint8_t>(generator() % 7);
  return bytes;
}

// What `sink`, writing into `out`, makes of `content` given `piece` bytes
// at a time and committed.
inline Bytes compressed_in_pieces(ByteSink& sink, const MemorySink& out, const Bytes& content, std::size_t piece) {
  for (std::size_t at = 0; at < content.size(); at += piece) {
    sink.append(content.data() + at, std::min(piece, content.size() - at));
  }
  EXPECT_EQ(sink.appended(), content.size());
  sink.commit();
  EXPECT_TRUE(out.committed());
  return to_bytes(out.bytes());
}

// A source without bytes() that gives at most 999 bytes a read.
class ShortReadSource final : public ByteSource {
 public:
  ShortReadSource(const Bytes& bytes, std::string name) : bytes_(bytes), name_(std::move(name)) {}
  const std::string& name() const override { return name_; }
  std::uint64_t size() const override { return bytes_.size(); }
  std::size_t read_at(std::uint64_t offset, void* buffer, std::size_t length) override {
    return MemorySource(bytes_.data(), bytes_.size()).read_at(offset, buffer, std::min<std::size_t>(length, 999));
  }

 private:
  const Bytes& bytes_;
  std::string name_;
};

inline Bytes content_of(const HeldSource& held) { return Bytes(held.bytes(), held.bytes() + held.size()); }

// What a streaming decoder made of stored bytes fed in pieces: the
// content, or the refusal's code, and the most memory it held meanwhile.
struct Decoded {
  Bytes content;
  ErrorCode refusal = ErrorCode::none;
  std::size_t largest_footprint = 0;
};

// What a Decoder (GzipDecoder, XzDecoder) named `name` makes of `stored`
// fed `piece` bytes at a time, then finished. A refusal must name `name`.
template <typename Decoder>
Decoded decode_in_pieces(const Bytes& stored, std::size_t piece, const std::string& name,
                         std::uint64_t limit = 0x80000000u) {
  struct Collect final : StreamDecoder::Output {
    Bytes bytes;
    void take(const std::uint8_t* data, std::size_t length) override { bytes.insert(bytes.end(), data, data + length); }
  } collect;
  Decoded decoded;
  try {
    Decoder decoder(name, limit);
    for (std::size_t at = 0; at < stored.size(); at += piece) {
      decoder.decode(stored.data() + at, std::min(piece, stored.size() - at), collect);
      decoded.largest_footprint = std::max(decoded.largest_footprint, decoder.footprint());
    }
    decoder.finish();
    if constexpr (requires { decoder.decoded(); }) {
      EXPECT_EQ(decoder.decoded(), collect.bytes.size());
    }
  } catch (const Error& error) {
    EXPECT_EQ(error.subject(), name);
    decoded.refusal = error.code();
  }
  decoded.content = std::move(collect.bytes);
  return decoded;
}

// However each of `files` is cut into pieces, a Decoder gives what the
// whole-file reader `read_whole` (a ByteSource& to a HeldSource) gives,
// and refuses what it refuses with the same code.
template <typename Decoder, typename ReadWhole>
void expect_pieces_decode_as_whole(const std::vector<Bytes>& files, const std::string& name, ReadWhole read_whole) {
  for (const Bytes& file : files) {
    MemorySource source(file.data(), file.size(), name);
    Decoded whole;
    try {
      whole.content = content_of(read_whole(source));
    } catch (const Error& error) {
      whole.refusal = error.code();
    }
    for (std::size_t piece : {std::size_t{1}, std::size_t{2}, std::size_t{7}, std::size_t{4096}, file.size() + 1}) {
      const Decoded pieces = decode_in_pieces<Decoder>(file, piece, name);
      EXPECT_EQ(pieces.refusal, whole.refusal) << file.size() << " bytes in pieces of " << piece;
      if (whole.refusal == ErrorCode::none) {
        EXPECT_EQ(pieces.content, whole.content) << file.size() << " bytes in pieces of " << piece;
      }
    }
  }
}

// `file` cut at every length, with a byte of its middle changed, and
// followed by `after`: what a decoder is tried on.
inline std::vector<Bytes> cut_damaged_and_followed(const Bytes& file, const std::vector<Bytes>& after) {
  std::vector<Bytes> files;
  for (std::size_t length = 0; length <= file.size(); ++length) {
    files.emplace_back(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(length));
  }
  Bytes corrupt = file;
  corrupt[file.size() / 2] ^= 0x40;
  files.push_back(corrupt);
  for (const Bytes& more : after) {
    Bytes followed = file;
    followed.insert(followed.end(), more.begin(), more.end());
    files.push_back(followed);
  }
  return files;
}

}  // namespace quorvanta::testing
