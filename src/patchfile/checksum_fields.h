// The optional checksum fields of a patch's trailer.
//
// `quorvanta create --checksum` writes them right after the old size's "|":
//
//   oldcrc=XXXXXXXX|newlen=N|newcrc=XXXXXXXX|
//
// XXXXXXXX is a CRC-32 (common/crc32.h, zlib's) in eight lower-case hex
// digits, N the new file's length in decimal. The old file's CRC-32 lets an
// applier refuse a wrong old file of the right size before it writes
// anything; the new file's length and CRC-32 let it refuse a result that is
// not the file the patch was made to produce before that result is
// committed. Readers that know no optional fields still read such a patch:
// their old-size conversion stops at the "|" after the digits.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/byte_stream.h"

namespace quorvanta {

// The fields a trailer records; each is checked by the applier when present.
struct RecordedChecksums {
  std::optional<std::uint32_t> old_crc;     // CRC-32 of the old file
  std::optional<std::uint32_t> new_length;  // length of the new file
  std::optional<std::uint32_t> new_crc;     // CRC-32 of the new file
  bool any() const { return old_crc || new_length || new_crc; }
  bool operator==(const RecordedChecksums&) const = default;
};

// The three fields of a patch of `new_file` against `old_file`, from their
// bytes. A file of 2 GiB or more is refused (Error too_big, naming it)
// before a byte of either is read.
RecordedChecksums checksums_of(ByteSource& old_file, ByteSource& new_file);

// The three fields, in the order above.
std::string checksum_fields_format(std::uint32_t old_crc, std::uint32_t new_length, std::uint32_t new_crc);

// Reads the optional fields of a trailer ("name=value|" each, as recorded
// after the old size) into `checksums`; fields of other names are skipped.
// Each checksum field may stand alone. False, leaving `checksums` as it was,
// when one of them is given twice or its value is not what the writer
// writes (eight hex digits; a decimal length that fits 32 bits): a patch
// that claims a check it cannot be held to is refused, not applied unchecked.
bool checksum_fields_parse(std::string_view fields, RecordedChecksums& checksums);

}  // namespace quorvanta
