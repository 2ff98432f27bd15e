// The delta of one file: this tool's own patch or a zstd frame compressed
// with the old file as its prefix, whichever downloads less, or the file
// whole when neither is smaller than the file compressed alone.
//
// Encodings in a bundle:
//   whole      the new file's bytes
//   quorvanta  a patch of this tool's format (patchfile/format.h) with the
//              CRC-32 and length fields, applied by patch_apply with all
//              its checks
//   zstd       one zstd frame with its content size and checksum, made with
//              the old file as prefix and long-distance matching; its
//              window covers the old and the new file (at most 2 GiB)
//   solid      the file's bytes are part of the bundle's one solid frame:
//              the new files of many small entries together, compressed
//              with their old sources together as prefix, so that what
//              they share with each other is shipped once (tree_manifest.h)
//
// The bundle is compressed as a whole, so a patch is compared by its size
// compressed, and so is the whole file; a zstd frame by its own size.
// The choice depends only on the two files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/byte_stream.h"

namespace quorvanta::tree {

enum class DeltaEncoding { whole, quorvanta, zstd, solid };

const char* delta_encoding_name(DeltaEncoding encoding);

struct Delta {
  DeltaEncoding encoding = DeltaEncoding::whole;
  std::string payload;  // empty for whole: the new file is the payload
  // What the data will cost in the bundle: its compressed size (a zstd
  // frame's own size), for comparing with the solid frame.
  std::uint64_t cost = 0;
};

// The smallest way to ship `new_bytes` to whoever holds `old_bytes`.
Delta delta_make(const std::uint8_t* old_bytes, std::size_t old_size, const std::uint8_t* new_bytes,
                 std::size_t new_size);

// `content` as one zstd frame with `prefix` as its prefix (the zstd
// encoding, and the solid frame of many files at once).
std::string delta_zstd_frame(std::string_view prefix, std::string_view content);

// The size of `data` compressed alone as the bundle compresses it.
std::size_t delta_compressed_size(const void* data, std::size_t size);

// Rebuilds a file of exactly `new_size` bytes from `old` and a payload of
// `encoding` into `output` (which has room for `new_size` bytes). Throws
// Error(damaged) naming `shown` when the payload is damaged, is
// not for this old file, or rebuilds more or fewer bytes; whole payloads
// are copied.
void delta_apply(DeltaEncoding encoding, ByteSource& old, std::string_view payload, std::uint8_t* output,
                 std::uint64_t new_size, std::string_view shown);

}  // namespace quorvanta::tree
