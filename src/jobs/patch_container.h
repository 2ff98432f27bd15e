// How a patch is stored: plain, or inside a container whose content is
// exactly the plain patch (gzip today). The one place a stored patch is
// recognised and a written one packed: every reader of a patch goes through
// `container_detect` and `container_unpack`, every writer through
// `container_sink`.
//
// A container is known by the signature its files begin with. No plain
// patch a writer makes begins with one (see common/gzip_stream.h: a plain
// patch starts with a record's flags byte or with "Quorvanta").
#pragma once

#include <cstdint>
#include <memory>

#include "common/byte_stream.h"
#include "common/limits.h"

namespace quorvanta {

enum class PatchContainer { plain, gzip };

// The container's name as messages and `info` give it ("gzip"); "plain".
const char* container_name(PatchContainer container);

// What `stored` is, by the signature it begins with.
PatchContainer container_detect(ByteSource& stored);

// The plain patch `stored` holds: `stored` itself when it is plain, else its
// content held in memory under the same name. Content of `limit` bytes or
// more is refused, and so is a damaged container: the container's Errors,
// naming `stored`, with its name as the related name.
std::unique_ptr<ByteSource> container_unpack(std::unique_ptr<ByteSource> stored, PatchContainer container,
                                             std::uint64_t limit = kMaxFileSize);

// A sink that stores what it is given in `container` into `inner` (which it
// does not own): committing it ends the container, then commits `inner`.
// For plain, a sink that passes everything on as it is.
std::unique_ptr<ByteSink> container_sink(PatchContainer container, ByteSink& inner);

}  // namespace quorvanta
