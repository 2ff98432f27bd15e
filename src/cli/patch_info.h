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

  // What the records rebuild, found by reading them: the size of the new
  // file a sound patch gives.
  std::uint64_t rebuilt_size() const { return copy_bytes + literal_bytes; }
  bool compressed() const { return container != "plain"; }
};

// One fact a line, names shown with control bytes as "?".
std::string patch_info_text(const PatchInfo& info);

// One JSON object and a line end. Each key has one meaning: what the
// trailer records keeps the trailer's words (old_size, new_length, old_crc,
// new_crc), what is found by reading the records says so (rebuilt_size):
//
//   patch_file       the patch as given
//   old_name         the old file's name as recorded
//   new_name         the new file's name as recorded
//   old_size         the old file's size as recorded; 0: none recorded
//   copy_records     copy records, and the bytes they take from the old
//   copy_bytes       file
//   literal_records  literal records, and the bytes they carry
//   literal_bytes
//   rebuilt_size     copy_bytes + literal_bytes: what the records rebuild
//   patch_size       bytes of the patch as stored
//   plain_size       bytes of the plain patch (patch_size when plain)
//   gzip             true for a patch stored gzip-compressed (only gzip)
//   container        how the patch is stored: "plain", "gzip" or "xz"
//   new_length       the new file's length as recorded }  only when the
//   old_crc          the old file's CRC-32 as recorded  } patch records
//   new_crc          the new file's CRC-32 as recorded  } checksums
//
// CRC-32s are strings of eight lower-case hex digits. Names are JSON
// strings: valid UTF-8 as it is, control characters (C0, DEL, C1) escaped,
// and a byte that is not part of valid UTF-8 as U+FFFD; a name that is not
// valid UTF-8 is also given as its exact bytes in base64 (RFC 4648, with
// padding), as patch_file_base64, old_name_base64 or new_name_base64.
std::string patch_info_json(const PatchInfo& info);

// `text` as the contents of a JSON string, quotes included.
std::string json_string(std::string_view text);

// `bytes` in base64 (RFC 4648's alphabet, padded with "=").
std::string base64_encode(std::string_view bytes);

}  // namespace quorvanta
