// What the tests of the gzip and xz containers share: content that
// compresses as a patch's records do, a sink fed in pieces, and a source
// that reads on demand in short reads, as a file too large to hold would.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>

#include "common/byte_stream.h"
#include "common/held_source.h"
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

}  // namespace quorvanta::testing
