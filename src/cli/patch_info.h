// What `quorvanta info` tells about a patch: as aligned lines for people, or
// as one JSON object for scripts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace quorvanta {

struct PatchInfo {
  std::string patch_path;  // as given
  std::string old_name;    // as recorded
  std::string new_name;
  std::int64_t old_size = 0;  // as recorded; 0: none
  std::optional<std::uint32_t> old_crc;
  std::optional<std::uint32_t> new_length;
  std::optional<std::uint32_t> new_crc;
  std::uint64_t copy_records = 0;
  std::uint64_t copy_bytes = 0;  // taken from the old file
  std::uint64_t literal_records = 0;
  std::uint64_t literal_bytes = 0;  // carried in the patch
  std::uint64_t patch_size = 0;     // the file as stored
  std::uint64_t plain_size = 0;     // the patch itself (differs in a container)
  std::string container = "plain";  // how it is stored: "plain", "gzip" or "xz"

  std::uint64_t new_size() const { return copy_bytes + literal_bytes; }
  bool compressed() const { return container != "plain"; }
};

// One fact a line, names shown with control bytes as "?".
std::string patch_info_text(const PatchInfo& info);

// One JSON object and a line end. Keys: patch_file, old_name, new_name,
// old_size, copy_records, copy_bytes, literal_records, literal_bytes,
// new_size, patch_size, plain_size, gzip (true for gzip only), container
// ("plain", "gzip" or "xz"), and when recorded new_length,
// old_crc and new_crc (eight lower-case hex digits, as strings). Names are
// JSON strings: valid UTF-8 as it is, control characters (C0, DEL, C1)
// escaped, and a byte that is not part of valid UTF-8 as U+FFFD.
std::string patch_info_json(const PatchInfo& info);

// `text` as the contents of a JSON string, quotes included.
std::string json_string(std::string_view text);

}  // namespace quorvanta
