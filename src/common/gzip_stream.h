// Compressed patches: a patch stored as a standard gzip file (RFC 1952,
// through zlib) whose content is exactly the plain patch, so `gunzip` gives
// what every reader of the format reads.
//
// A reader tells a compressed patch from a plain one by its first two bytes,
// 1F 8B. A plain patch has no header, but it starts either with a record's
// flags byte or, when it has no records, with the trailer's "Quorvanta";
// 0x1F as a flags byte would set both width bits of both numbers, which no
// writer does, so no patch a writer makes is taken for a gzip file.
//
// Two ways to read one. `GzipDecoder` decodes the stored bytes as they
// arrive, in a fixed amount of memory, for a patch applied as it streams in.
// `gzip_decompress` holds the whole content in memory (for readers that read
// a patch at any offset) and refuses, before it allocates anything, a
// stream that is damaged. Both refuse the same streams: one that is damaged
// (cut short, corrupt, failing its CRC or length check, or followed by
// bytes that are not another gzip member) and one whose content reaches the
// limit (2 GiB, the size no patch reaches): a few KB of gzip can expand to
// terabytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "common/byte_stream.h"
#include "common/held_source.h"
#include "common/stream_decoder.h"

namespace quorvanta {

// True when `source` begins with the gzip magic bytes 1F 8B.
bool gzip_detect(ByteSource& source);
// True when `start`, the first bytes of a stored patch, are the gzip magic.
bool gzip_magic(std::span<const std::uint8_t> start);

// Decodes a gzip file fed in pieces of any size, member after member,
// handing the content on as it comes. Throws Error naming `name` with the
// refusals of gzip_decompress below: damaged as soon as the data are
// corrupt (or a member is followed by bytes that begin no other), damaged
// at finish() when they end early, too_big as soon as the content reaches
// `limit` bytes. Holds one 64 KiB piece of content and zlib's state.
class GzipDecoder final : public StreamDecoder {
 public:
  explicit GzipDecoder(std::string name, std::uint64_t limit = 0x80000000u);
  ~GzipDecoder() override;
  GzipDecoder(const GzipDecoder&) = delete;
  GzipDecoder& operator=(const GzipDecoder&) = delete;

  void decode(const std::uint8_t* data, std::size_t length, Output& out) override;
  void finish() override;
  std::size_t footprint() const override;

  // Bytes of content handed on so far.
  std::uint64_t decoded() const { return decoded_; }

 private:
  struct Inflater;

  void inflate_piece(const std::uint8_t*& data, std::size_t& length, Output& out);

  std::string name_;
  std::uint64_t limit_;
  std::unique_ptr<Inflater> inflater_;
  std::uint64_t decoded_ = 0;
};

// The content of the gzip file `source`, held in memory under the source's
// name (container_hold). Throws Error naming the source, with "gzip" as its related name:
//   damaged, compressed_ends_early: its gzip data end early
//   damaged, compressed_corrupt: its gzip data are corrupt
//   too_big, compressed_too_large: it decompresses to `limit` or more
//   input_changed, compressed_changed: it read differently the second time
// `limit` (content of `limit` bytes or more is refused) is there for tests.
HeldSource gzip_decompress(ByteSource& source, std::uint64_t limit = 0x80000000u);

// A sink that writes what it is given, gzip-compressed (best compression),
// to `inner`, which it does not own. `appended()` counts the bytes given,
// not those written. `commit` ends the gzip stream, then commits `inner`;
// `discard` discards `inner`. Errors of `inner` pass through as they are.
class GzipSink final : public ByteSink {
 public:
  explicit GzipSink(ByteSink& inner);
  ~GzipSink() override;
  GzipSink(const GzipSink&) = delete;
  GzipSink& operator=(const GzipSink&) = delete;

  const std::string& name() const override { return inner_.name(); }
  void append(const void* data, std::size_t length) override;
  std::uint64_t appended() const override { return appended_; }
  void commit() override;
  void discard() noexcept override;

 private:
  struct Deflater;

  void deflate_into_inner(const void* data, std::size_t length, bool finish);

  ByteSink& inner_;
  std::unique_ptr<Deflater> deflater_;
  std::uint64_t appended_ = 0;
};

}  // namespace quorvanta
