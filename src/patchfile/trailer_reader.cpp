#include "patchfile/trailer_reader.h"

#include <algorithm>
#include <array>
#include <optional>
#include <string_view>
#include <utility>

#include "common/error.h"
#include "common/limits.h"
#include "patchfile/checksum_fields.h"
#include "patchfile/format.h"

namespace quorvanta {
namespace {

bool is_c_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// The C `atoi` rule (white space, sign, digits up to the first other
// character, none giving 0) for every value that fits 32 bits signed; nullopt
// for one that does not, where `atoi` itself would be undefined.
std::optional<std::int32_t> atoi_rule(std::string_view text) {
  std::size_t at = 0;
  while (at < text.size() && is_c_space(text[at])) ++at;
  bool negative = false;
  if (at < text.size() && (text[at] == '+' || text[at] == '-')) negative = text[at++] == '-';
  const std::int64_t limit = negative ? std::int64_t{1} << 31 : (std::int64_t{1} << 31) - 1;
  std::int64_t magnitude = 0;
  for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at) {
    magnitude = magnitude * 10 + (text[at] - '0');
    if (magnitude > limit) return std::nullopt;
  }
  return static_cast<std::int32_t>(negative ? -magnitude : magnitude);
}

// Reads the names, the old size and the optional fields from the whole
// trailer `text` (trailer text and length field). `field_end` is where the
// length field begins: optional fields stop there.
TrailerVerdict parse_trailer(std::string_view text, std::size_t field_end, Trailer& trailer) {
  std::size_t magic_end = text.find(format::kTrailerSeparator);
  if (magic_end == std::string_view::npos || text.substr(0, magic_end) != format::kTrailerMagic) {
    return TrailerVerdict::not_a_patch;
  }
  std::size_t old_end = text.find(format::kTrailerSeparator, magic_end + 1);
  if (old_end == std::string_view::npos) return TrailerVerdict::not_a_patch;
  trailer.old_name = text.substr(magic_end + 1, old_end - magic_end - 1);

  std::size_t new_end = text.find(format::kTrailerSeparator, old_end + 1);
  if (new_end == std::string_view::npos) return TrailerVerdict::new_name_unclosed;
  trailer.new_name = text.substr(old_end + 1, new_end - old_end - 1);

  // Everything after the names. Other readers take the old size by `atoi`
  // from here and stop at the first non-digit, normally the "|" closing it;
  // that is why fields added after it go unnoticed by them.
  std::string_view rest = text.substr(new_end + 1);
  std::size_t size_end = rest.find(format::kTrailerSeparator);
  if (size_end == std::string_view::npos) return TrailerVerdict::accepted;
  std::optional<std::int32_t> old_size = atoi_rule(rest);
  if (!old_size) return TrailerVerdict::old_size_too_big;
  trailer.old_size = *old_size;
  std::size_t fields_begin = new_end + 1 + size_end + 1;
  if (fields_begin < field_end) trailer.optional_fields = text.substr(fields_begin, field_end - fields_begin);
  return TrailerVerdict::accepted;
}

// The whole trailer's length (text and length field) that the length field
// `field` gives, when a trailer of that length can end a patch of `size`
// bytes; nullopt when none can.
std::optional<std::size_t> trailer_length(std::string_view field, std::uint64_t size) {
  // A zero byte in the field ends the number like any other non-digit.
  const std::int64_t whole = std::int64_t{*atoi_rule(field)} + std::int64_t{format::kLengthFieldSize};
  if (whole < 0 || static_cast<std::uint64_t>(whole) > size || whole > std::int64_t{format::kMaxTrailerSize}) {
    return std::nullopt;
  }
  return static_cast<std::size_t>(whole);
}

// Reads what the whole trailer `bytes` records; it begins at `begin` in the
// patch.
TrailerVerdict trailer_accept(std::string_view bytes, std::uint64_t begin, Trailer& trailer) {
  // Readers of the format take the trailer as text, which a zero byte ends.
  std::string_view text = bytes.substr(0, bytes.find('\0'));
  std::size_t field_end = bytes.size() >= format::kLengthFieldSize ? bytes.size() - format::kLengthFieldSize : 0;
  TrailerVerdict verdict = parse_trailer(text, field_end, trailer);
  if (verdict != TrailerVerdict::accepted) return verdict;
  trailer.records_end = static_cast<std::uint32_t>(begin);
  if (!checksum_fields_parse(trailer.optional_fields, trailer.checksums)) return TrailerVerdict::bad_checksum_fields;
  return verdict;
}

}  // namespace

TrailerVerdict trailer_read(ByteSource& patch, Trailer& trailer) {
  trailer = Trailer{};
  const std::uint64_t size = patch.size();
  if (size >= kMaxFileSize) return TrailerVerdict::too_big;
  if (size < format::kLengthFieldSize) return TrailerVerdict::not_a_patch;

  // The length field alone first: a field that gives no possible trailer
  // costs no more reading.
  std::array<char, format::kLengthFieldSize> length_field{};
  if (patch.read_at(size - format::kLengthFieldSize, length_field.data(), length_field.size()) != length_field.size()) {
    return TrailerVerdict::unreadable;
  }
  const std::optional<std::size_t> trailer_size = trailer_length({length_field.data(), length_field.size()}, size);
  if (!trailer_size) return TrailerVerdict::not_a_patch;

  const std::uint64_t begin = size - *trailer_size;
  std::array<char, format::kMaxTrailerSize> buffer{};
  if (patch.read_at(begin, buffer.data(), *trailer_size) != *trailer_size) return TrailerVerdict::unreadable;
  return trailer_accept({buffer.data(), *trailer_size}, begin, trailer);
}

TrailerVerdict trailer_read_tail(std::span<const std::uint8_t> tail, std::uint64_t size, Trailer& trailer) {
  trailer = Trailer{};
  if (size >= kMaxFileSize) return TrailerVerdict::too_big;
  // A tail shorter than the trailer can be is the caller's fault, not the
  // patch's; it is refused all the same rather than read past.
  if (tail.size() < std::min<std::uint64_t>(size, format::kMaxTrailerSize) || tail.size() > size) {
    return TrailerVerdict::unreadable;
  }
  if (size < format::kLengthFieldSize) return TrailerVerdict::not_a_patch;
  const std::string_view bytes(reinterpret_cast<const char*>(tail.data()), tail.size());
  const std::optional<std::size_t> trailer_size =
      trailer_length(bytes.substr(bytes.size() - format::kLengthFieldSize), size);
  if (!trailer_size) return TrailerVerdict::not_a_patch;
  return trailer_accept(bytes.substr(bytes.size() - *trailer_size), size - *trailer_size, trailer);
}

void trailer_refuse(TrailerVerdict verdict, std::string_view patch_name) {
  switch (verdict) {
    case TrailerVerdict::too_big: throw_error(ErrorCode::too_big, ErrorDetail::patch_too_big, patch_name);
    case TrailerVerdict::unreadable: throw_error(ErrorCode::cant_read, ErrorDetail::read_failed, patch_name);
    case TrailerVerdict::new_name_unclosed:
      throw_error(ErrorCode::not_a_patch, ErrorDetail::new_name_unclosed, patch_name);
    case TrailerVerdict::old_size_too_big:
      throw_error(ErrorCode::not_a_patch, ErrorDetail::old_size_too_big, patch_name);
    case TrailerVerdict::bad_checksum_fields:
      throw_error(ErrorCode::not_a_patch, ErrorDetail::bad_checksum_fields, patch_name);
    case TrailerVerdict::not_a_patch:
    case TrailerVerdict::accepted: break;
  }
  throw_error(ErrorCode::not_a_patch, ErrorDetail::not_a_patch, patch_name);
}

}  // namespace quorvanta
