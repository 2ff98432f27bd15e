// liblzma's own one-call writer and reader, the yardstick for the patches
// the tool stores as xz and reads: what `xz` and `xz -d` would make of the
// bytes. Only in a build with liblzma (QUORVANTA_HAVE_LZMA).
#pragma once

#include "support/temp_dir.h"

namespace quorvanta::testing {

// `content` as one xz stream, as `xz` writes it: its default level and a
// CRC-64 check (the tool's own sink writes a CRC-32).
Bytes lzma_xz(const Bytes& content);

// The content of `xz`, which must be one whole xz stream and nothing more;
// anything else fails the test.
Bytes lzma_unxz(const Bytes& xz);

}  // namespace quorvanta::testing
