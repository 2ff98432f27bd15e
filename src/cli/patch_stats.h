// What a patch's records rebuild, for `quorvanta info`.
#pragma once

#include <cstdint>

#include "common/byte_stream.h"

namespace quorvanta {

struct PatchStats {
  std::uint64_t copy_records = 0;
  std::uint64_t copy_bytes = 0;  // taken from the old file
  std::uint64_t literal_records = 0;
  std::uint64_t literal_bytes = 0;  // carried in the patch
  std::uint64_t patch_size = 0;     // the whole patch file, trailer included
};

// Walks the records of a patch whose trailer was accepted (they end at
// `records_end`) with the applier's record reader, without applying them.
// A record that is cut short or runs into the trailer throws Error(damaged,
// record_cut_short) naming the patch, as the applier would refuse it.
PatchStats patch_stats(ByteSource& patch, std::uint64_t records_end);

}  // namespace quorvanta
