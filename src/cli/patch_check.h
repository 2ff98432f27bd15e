// The check of a new patch before `quorvanta create` saves it.
//
// The patch is applied to OLD as any reader would apply it, with every
// check the applier makes, the recorded length and CRC-32 included, and
// every byte it rebuilds is compared with NEW (nothing is written). So a
// patch saved is one whose records rebuild NEW and whose checksum fields
// describe exactly what they rebuild, even when NEW was rewritten between
// the pass that took its CRC-32 and the build.
//
// When the check fails, the inputs are looked at again: one that changed
// since it was opened (its modification time or size, or a CRC-32 taken
// before the build that no longer holds) is named,
//   input_changed, "\"%s\" changed while the patch was being made; nothing
//                   was saved.\n"
// and otherwise the fault is the tool's own,
//   internal, "The patch made for \"%s\" does not rebuild it, so it was not
//              saved. This is a fault of quorvanta; please report it with
//              the two files.\n"
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "common/byte_stream.h"
#include "patchfile/checksum_fields.h"

namespace quorvanta {

// An input of the build and what it was like when it was opened.
struct CheckedInput {
  std::string name;  // for messages
  ByteSource* source = nullptr;
  // The file behind the source and its modification time at the open;
  // empty for bytes that can't change (standard input, held in memory).
  std::filesystem::path path;
  std::optional<std::filesystem::file_time_type> modified;
  // Its CRC-32 taken before the build, when one was.
  std::optional<std::uint32_t> crc;
};

// Throws Error as above unless `patch` is the patch of `new_file` against
// `old_file` with exactly the checksum fields `recorded` (none: no fields).
void patch_check(ByteSource& patch, CheckedInput& old_file, CheckedInput& new_file,
                 const std::optional<RecordedChecksums>& recorded);

}  // namespace quorvanta
