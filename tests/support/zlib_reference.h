// zlib's own gzip writer and reader, the yardstick for the patches the tool
// compresses and reads: what gzip -9 and gunzip would make of the bytes.
#pragma once

#include "support/temp_dir.h"

namespace quorvanta::testing {

// `content` as one gzip member, compressed at level 9.
Bytes zlib_gzip(const Bytes& content);

// The content of `gzip` (every member, back to back); a stream zlib can't
// read whole fails the test.
Bytes zlib_gunzip(const Bytes& gzip);

}  // namespace quorvanta::testing
