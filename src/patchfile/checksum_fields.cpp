/*
 * Computes, writes and reads the checksum fields of a trailer. checksums_of takes the three values
 * from the files, checksum_fields_format turns such values into text, and checksum_fields_parse
 * splits that text at each separator and hands the values to two strict number parsers. A value
 * those parsers reject fails the whole parse, while an unknown name does not.
 */
#include "patchfile/checksum_fields.h"

#include <cinttypes>
#include <cstdio>
#include <optional>

#include "common/crc32.h"
#include "common/limits.h"

namespace quorvanta {
namespace {

std::optional<std::uint32_t> parse_hex8(std::string_view text) {
  // Exactly eight digits of four bits each fill the 32-bit value, so the shift below loses
  // nothing.
  if (text.size() != 8) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : text) {
    unsigned digit;
    if (c >= '0' && c <= '9') digit = static_cast<unsigned>(c - '0');
    else if (c >= 'a' && c <= 'f') digit = static_cast<unsigned>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F') digit = static_cast<unsigned>(c - 'A' + 10);
    else return std::nullopt;
    value = value << 4 | digit;
  }
  return value;
}

std::optional<std::uint32_t> parse_decimal(std::string_view text) {
  // Ten digits reach at most 9999999999, which the 64-bit value holds, so the range test can wait
  // until after the loop: 4294967295 passes, 4294967296 does not.
  if (text.empty() || text.size() > 10) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (value > UINT32_MAX) return std::nullopt;
  return static_cast<std::uint32_t>(value);
}

}  // namespace

RecordedChecksums checksums_of(ByteSource& old_file, ByteSource& new_file) {
  size_below_limit(old_file.size(), old_file.name());
  RecordedChecksums checksums;
  checksums.new_length = size_below_limit(new_file.size(), new_file.name());
  checksums.old_crc = crc32_source(old_file);
  checksums.new_crc = crc32_source(new_file);
  return checksums;
}

std::string checksum_fields_format(std::uint32_t old_crc, std::uint32_t new_length, std::uint32_t new_crc) {
  // The longest text is 16 + 18 + 16 = 50 characters, with a ten-digit length, plus the
  // terminating zero.
  char text[64];
  std::snprintf(text, sizeof text, "oldcrc=%08" PRIx32 "|newlen=%" PRIu32 "|newcrc=%08" PRIx32 "|", old_crc, new_length,
                new_crc);
  return text;
}

bool checksum_fields_parse(std::string_view fields, RecordedChecksums& checksums) {
  RecordedChecksums found;
  while (!fields.empty()) {
    std::size_t end = fields.find('|');
    // Text after the last "|" is no field (the writer closes every one).
    if (end == std::string_view::npos) break;
    std::string_view field = fields.substr(0, end);
    fields.remove_prefix(end + 1);
    std::size_t equals = field.find('=');
    if (equals == std::string_view::npos) continue;
    std::string_view name = field.substr(0, equals);
    std::string_view value = field.substr(equals + 1);
    std::optional<std::uint32_t>* slot = nullptr;
    std::optional<std::uint32_t> parsed;
    if (name == "oldcrc") {
      slot = &found.old_crc;
      parsed = parse_hex8(value);
    } else if (name == "newlen") {
      slot = &found.new_length;
      parsed = parse_decimal(value);
    } else if (name == "newcrc") {
      slot = &found.new_crc;
      parsed = parse_hex8(value);
    } else {
      continue;
    }
    // A repeat is refused even when both values agree: newlen=5|newlen=5| returns false at the
    // second field, before found is copied to the caller's checksums.
    if (!parsed || slot->has_value()) return false;
    *slot = parsed;
  }
  checksums = found;
  return true;
}

}  // namespace quorvanta
