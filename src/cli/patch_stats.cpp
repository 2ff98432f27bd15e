/*
 * Tallies a patch's records by kind, reading them one after another and applying none.
 */
#include "cli/patch_stats.h"

#include "common/error.h"
#include "patchfile/record_io.h"

namespace quorvanta {

PatchStats patch_stats(ByteSource& patch, std::uint64_t records_end) {
  PatchStats stats;
  stats.patch_size = patch.size();
  try {
    RecordReader reader(patch, records_end);
    PatchRecord record;
    while (reader.next(record)) {
      if (record.copy) {
        stats.copy_bytes += record.length;
        ++stats.copy_records;
      } else {
        stats.literal_bytes += record.length;
        ++stats.literal_records;
      }
    }
  } catch (const Error& error) {
    // Errors of any other code pass through unchanged; damage is thrown again with this one
    // detail, whatever the reader reported.
    if (error.code() != ErrorCode::damaged) throw;
    throw_error(ErrorCode::damaged, ErrorDetail::record_cut_short, patch.name());
  }
  return stats;
}

}  // namespace quorvanta
