// How a patch is stored: plain, or inside a container whose content is
// exactly the plain patch (gzip or xz). Every reader of a stored patch
// recognises it through `container_detect`, every writer packs it through
// `container_sink`; both go by the one table of containers
// (common/stream_decoder.h).
//
// A container is known by the signature its files begin with. No plain
// patch a writer makes begins with one (see common/gzip_stream.h and
// common/xz_stream.h: a plain patch starts with a record's flags byte or
// with "Quorvanta"). A build without a container's library still knows
// its files, and refuses them: Error(invalid_argument,
// container_unavailable).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "common/byte_stream.h"
#include "common/limits.h"
#include "common/stream_decoder.h"

namespace quorvanta {

// What `stored` is, by the signature it begins with.
PatchContainer container_detect(ByteSource& stored);

// The plain patch `stored` holds: `stored` itself when it is plain, else its
// content held in memory under the same name (container_hold). Content of
// `limit` bytes or more is refused, and so is a damaged container: the
// container's Errors, naming `stored`, with its name as the related name.
std::unique_ptr<ByteSource> container_unpack(std::unique_ptr<ByteSource> stored, PatchContainer container,
                                             std::uint64_t limit = kMaxFileSize);

// The name of another compressor ("zstd", "bzip2", "lz4", "7-Zip") whose
// files begin as `stored` does, or nullptr. None of them holds a patch this
// tool can read as it is; a file refused as no patch is told apart by it.
const char* container_foreign(ByteSource& stored);
// The same for a patch's first bytes, `start`: kForeignSignature of them
// are enough (the longest signature, with bzip2's block size digit).
inline constexpr std::size_t kForeignSignature = 6;
const char* container_foreign(std::span<const std::uint8_t> start);

}  // namespace quorvanta
