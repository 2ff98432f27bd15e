// The state of one run: the three files, their paths and the names that go
// into or come out of a patch's trailer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/file.h"

namespace quorvanta {

// A path field holds at most this many bytes.
inline constexpr std::size_t kMaxPathLength = 1023;

// Files of this size or more are refused: offsets in a patch are 32 bits and
// sizes are handled as signed 32-bit numbers by every copy of the tool.
inline constexpr std::uint64_t kMaxFileSize = 0x80000000u;  // 2 GiB

// The optional checksum fields a patch's trailer may record (layout in
// patchfile/checksum_fields.h): each is checked by the applier when present.
struct RecordedChecksums {
  std::optional<std::uint32_t> old_crc;     // CRC-32 of the old file
  std::optional<std::uint32_t> new_length;  // length of the new file
  std::optional<std::uint32_t> new_crc;     // CRC-32 of the new file
};

struct PatchJob {
  std::string patch_path;
  std::string old_path;
  std::string new_path;
  File patch_file;  // create mode: an output; apply mode: read
  File old_file;    // read in both modes
  File new_file;    // create mode: read; apply mode: an output
  std::string old_name;
  std::string new_name;
  std::int32_t old_size = 0;       // apply mode: as recorded; 0 means none
  std::uint32_t records_end = 0;   // apply mode: where the trailer begins
  RecordedChecksums checksums;     // apply mode: as recorded; none when absent
};

}  // namespace quorvanta
