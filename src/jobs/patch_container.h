// How a patch is stored: plain, or inside a container whose content is
// exactly the plain patch (gzip today). Every reader of a stored patch
// recognises it through `container_detect`, every writer packs it through
// `container_sink`; both go by the one table of containers
// (common/stream_decoder.h).
//
// A container is known by the signature its files begin with. No plain
// patch a writer makes begins with one (see common/gzip_stream.h: a plain
// patch starts with a record's flags byte or with "Quorvanta").
#pragma once

#include <cstdint>
#include <memory>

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

}  // namespace quorvanta
