// The check of a new patch before a create job saves it.
//
// The patch is applied to the old file as any reader would apply it, with
// every check the applier makes, the recorded length and CRC-32 included,
// and every byte it rebuilds is compared with the new file (nothing is
// written). So a patch saved is one whose records rebuild the new file and
// whose checksum fields describe exactly what they rebuild, even when the
// new file was rewritten between the pass that took its CRC-32 and the
// build.
//
// When the check fails, the inputs are looked at again: one that changed
// since it was opened (its modification time or size, or a CRC-32 taken
// before the build that no longer holds: a rewrite of the same size within
// the resolution of the time) is named, as Error(input_changed,
// changed_while_made); a read that failed, with no input changed, is passed
// on as it is (the disk failed, not the patch); otherwise the fault is the
// tool's own, Error(internal, patch_not_rebuilt) naming the new file. Any
// other failure of the replay (memory, say) is passed on as it is.
#pragma once

#include <cstdint>
#include <optional>

#include "common/byte_stream.h"
#include "jobs/job_events.h"
#include "jobs/job_input.h"
#include "patchfile/checksum_fields.h"

namespace quorvanta {

// An input of the build, and its CRC-32 taken before the build, when one was.
struct CheckedInput {
  JobInput& input;
  std::optional<std::uint32_t> crc;
};

// Throws Error as above unless `patch` is the patch of the new file against
// the old file with exactly the checksum fields `recorded` (none: no
// fields). `events`, when given, is told how far the check has come
// (`checking`); an Error it throws passes through.
void patch_check(ByteSource& patch, const CheckedInput& old_file, const CheckedInput& new_file,
                 const std::optional<RecordedChecksums>& recorded, JobEvents* events = nullptr);

}  // namespace quorvanta
