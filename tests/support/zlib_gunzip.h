// What gunzip gives for a gzip file, from zlib's own reader: the yardstick
// for the patches the tool compresses.
#pragma once

#include "support/temp_dir.h"

namespace quorvanta::testing {

// The content of `gzip` (every member, back to back); a stream zlib can't
// read whole fails the test.
Bytes zlib_gunzip(const Bytes& gzip);

}  // namespace quorvanta::testing
