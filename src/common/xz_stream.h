// xz compressed patches: a patch stored as a standard .xz file (through
// liblzma) whose content is exactly the plain patch, so `xz -d` gives what
// every reader of the format reads. It is the second container beside gzip
// (common/gzip_stream.h) and is read with the same limits and refusals.
//
// A reader tells an xz file by its first six bytes, FD 37 7A 58 5A 00. A
// plain patch starts with a record's flags byte or with its trailer's
// "Quorvanta"; 0xFD as a flags byte would set bits 5 to 7, which no writer
// sets, so no patch a writer makes is taken for an xz file (nor for gzip,
// whose first byte is 0x1F).
//
// Two ways to read one, as for gzip. `XzDecoder` decodes the stored bytes
// as they arrive, for a patch applied as it streams in; `xz_decompress`
// holds the whole content in memory and refuses, before it allocates
// anything for it, a stream that is damaged. Both refuse the same files:
// one that is damaged (cut short, corrupt, failing its check, or followed
// by bytes that are neither stream padding nor another xz stream) and one
// whose content reaches the limit (2 GiB).
//
// In a build without liblzma (common/features.h) detection still works, and
// everything else throws Error(invalid_argument, container_unavailable), so
// that an xz patch is never mistaken for something else.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "common/byte_stream.h"
#include "common/compressing_sink.h"
#include "common/held_source.h"
#include "common/stream_decoder.h"

namespace quorvanta {

// True when `source` begins with the xz magic bytes.
bool xz_detect(ByteSource& source);
// True when `start`, the first bytes of a stored patch, are the xz magic.
bool xz_magic(std::span<const std::uint8_t> start);
// The length of the xz magic.
inline constexpr std::size_t kXzMagicLength = 6;

// Decodes an xz file fed in pieces of any size, stream after stream,
// handing the content on as it comes. Throws Error naming `name` with the
// refusals of xz_decompress below: damaged as soon as the data are corrupt,
// damaged at finish() when they end early, too_big as soon as the content
// reaches `limit` bytes. Holds one 64 KiB piece of content and liblzma's
// state, whose window is the one the file's header asks for (8 MiB for
// ours, 64 MiB for `xz -9`'s): its pages fill only as far as the content
// reaches, which the limit bounds.
class XzDecoder final : public StreamDecoder {
 public:
  explicit XzDecoder(std::string name, std::uint64_t limit = 0x80000000u);
  ~XzDecoder() override;
  XzDecoder(const XzDecoder&) = delete;
  XzDecoder& operator=(const XzDecoder&) = delete;

  void decode(const std::uint8_t* data, std::size_t length, Output& out) override;
  void finish() override;
  std::size_t footprint() const override;

 private:
  struct Unpacker;

  void unpack(const std::uint8_t*& data, std::size_t& length, Output& out);

  std::string name_;
  std::uint64_t limit_;
  std::unique_ptr<Unpacker> unpacker_;
  std::uint64_t decoded_ = 0;
};

// The content of the xz file `source`, held in memory under the source's
// name (container_hold). Throws Error naming the source, with "xz" as its related name:
//   damaged, compressed_ends_early: its xz data end early
//   damaged, compressed_corrupt: its xz data are corrupt
//   too_big, compressed_too_large: it decompresses to `limit` or more
//   input_changed, compressed_changed: it read differently the second time
// `limit` (content of `limit` bytes or more is refused) is there for tests.
HeldSource xz_decompress(ByteSource& source, std::uint64_t limit = 0x80000000u);

// A sink that writes what it is given, xz-compressed, to `inner`
// (common/compressing_sink.h), in blocks of `block_size` bytes (0:
// xz_block_size) compressed on up to `threads` threads (0: one per
// processor core; fewer when the content has fewer blocks or their memory
// would be too much). `expected_size`, the size the content is likely to
// reach (0: unknown), only sizes the compressor's window, its blocks and
// its threads: any content is written whole. The same content, expected
// size and block size always give the same bytes, whatever the threads.
// `block_size` (at least 4096) is there for tests.
class XzSink final : public CompressingSink {
 public:
  explicit XzSink(ByteSink& inner, std::uint64_t expected_size = 0, std::uint32_t threads = 1,
                  std::uint32_t block_size = 0);
  ~XzSink() override;

 private:
  struct Encoder;

  void compress(const std::uint8_t* data, std::size_t length, bool finish) override;

  std::unique_ptr<Encoder> encoder_;
};

// The blocks the sink cuts content of `expected_size` bytes (0: unknown)
// into: a quarter of it, rounded down to a power of two, from 2 MiB to
// 8 MiB, so that a patch of some MB is shared out over a few threads and a
// larger one loses little of what its compressor finds far back.
std::uint32_t xz_block_size(std::uint64_t expected_size);

// The window the sink's compressor uses for content of `expected_size`
// bytes (0: unknown): the smallest power of two that holds it, from 256 KiB
// to 8 MiB, the largest block (no match reaches into another block).
std::uint32_t xz_window_size(std::uint64_t expected_size);

}  // namespace quorvanta
