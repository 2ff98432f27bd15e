/*
 * Encodes the copy and literal records and the closing trailer of a patch, and takes the records
 * apart again. On the writing side the header builders choose the number widths and set the
 * matching flag bits, and the record writers append that header, followed for a literal by bytes
 * fetched with `copy_range`. On the reading side `RecordReader` keeps its own offset of the next
 * record, separate from the position of its buffered reader, so a literal can be passed over
 * without reading it. `next` and `append_literal` bring the two back together by seeking when they
 * differ.
 */
#include "patchfile/record_io.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <memory>

#include "common/error.h"
#include "patchfile/format.h"

namespace quorvanta {
namespace {

// What a "|" in a file name is recorded as.
constexpr char kSeparatorStandIn = '_';

// A record's header: its flags and numbers, at most 1 + 4 + 4 bytes.
struct Header {
  std::array<std::uint8_t, kLongestRecordHeader> bytes{};
  std::size_t size = 0;
  void add(std::uint8_t byte) { bytes[size++] = byte; }
  void add_number(std::uint32_t value, unsigned width) {
    // Lowest byte first: 0x1234 in width 2 is stored as 34 12. Nothing here checks the room left
    // in `bytes`, so a header must stay within one flags byte and two numbers.
    for (unsigned i = 0; i < width; ++i) add(static_cast<std::uint8_t>(value >> (8 * i)));
  }
};

// The 4-byte width has no flag of its own: `first_width` falls back to 4 when neither bit is set.
std::uint8_t first_width_flag(std::uint32_t value) {
  switch (format::number_width(value)) {
    case 1: return format::kFirstIs1Byte;
    case 2: return format::kFirstIs2Bytes;
    default: return 0;
  }
}

std::uint8_t second_width_flag(std::uint32_t value) {
  switch (format::number_width(value)) {
    case 1: return format::kSecondIs1Byte;
    case 2: return format::kSecondIs2Bytes;
    default: return 0;
  }
}

}  // namespace

void copy_range(ByteSink& dest, ByteSource& source, std::uint64_t offset, std::uint32_t length) {
  // An empty range returns before the source is touched, so its offset is not checked.
  if (length == 0) return;
  if (const std::uint8_t* bytes = source.bytes()) {
    // Comparing with what is left after `offset` avoids a sum that could wrap, and the first test
    // keeps the subtraction from going below zero. With size 100, offset 90 and length 20, only 10
    // bytes remain and the range is refused.
    if (offset > source.size() || length > source.size() - offset) {
      source_ended_early(source);
    }
    dest.append(bytes + offset, length);
    return;
  }
  constexpr std::size_t kPiece = 64 * 1024;
  std::array<std::uint8_t, 4096> small;
  std::unique_ptr<std::uint8_t[]> large;
  std::uint8_t* buffer = small.data();
  std::size_t buffer_size = small.size();
  // Ranges of up to 4096 bytes go through the stack buffer and cost no allocation.
  if (length > small.size()) {
    large = std::make_unique_for_overwrite<std::uint8_t[]>(kPiece);
    buffer = large.get();
    buffer_size = kPiece;
  }
  std::uint32_t left = length;
  while (left > 0) {
    // A range of 150000 bytes goes out as pieces of 65536, 65536 and 18928.
    const std::size_t piece = std::min<std::size_t>(left, buffer_size);
    source_read_exact(source, offset, buffer, piece);
    dest.append(buffer, piece);
    offset += piece;
    left -= static_cast<std::uint32_t>(piece);
  }
}

std::size_t literal_record_header(std::uint32_t length, std::uint8_t* out) {
  Header header;
  // A literal has a single number, so its length takes the slot, and the flag bits, that a copy
  // record uses for its offset.
  header.add(first_width_flag(length));
  header.add_number(length, format::number_width(length));
  std::memcpy(out, header.bytes.data(), header.size);
  return header.size;
}

std::size_t copy_record_header(std::uint32_t offset, std::uint32_t length, std::uint8_t* out) {
  Header header;
  // Each number's width is chosen separately, so a large offset can go with a 1-byte length. The
  // numbers must follow in the order offset, length, which is how `next` reads them.
  header.add(static_cast<std::uint8_t>(format::kCopyRecord | first_width_flag(offset) | second_width_flag(length)));
  header.add_number(offset, format::number_width(offset));
  header.add_number(length, format::number_width(length));
  std::memcpy(out, header.bytes.data(), header.size);
  return header.size;
}

void write_literal_record(ByteSink& patch, ByteSource& new_file, std::uint32_t from, std::uint32_t length) {
  std::uint8_t header[kLongestRecordHeader];
  patch.append(header, literal_record_header(length, header));
  copy_range(patch, new_file, from, length);
}

void write_final_literal_record(ByteSink& patch, ByteSource& new_file, std::uint32_t from, std::uint32_t length) {
  Header header;
  header.add(format::kFinalLiteralFlags);
  // Fixed at 4 bytes to agree with the flags, so a length of 5 is stored as 05 00 00 00.
  header.add_number(length, 4);
  patch.append(header.bytes.data(), header.size);
  copy_range(patch, new_file, from, length);
}

void write_copy_record(ByteSink& patch, std::uint32_t offset, std::uint32_t length) {
  std::uint8_t header[kLongestRecordHeader];
  patch.append(header, copy_record_header(offset, length, header));
}

std::string trailer_name(std::string name) {
  strip_directory(name);
  // A "|" in a name would be read as the end of that name, shifting the old
  // size out of its field.
  std::replace(name.begin(), name.end(), format::kTrailerSeparator, kSeparatorStandIn);
  return name;
}

void write_trailer(ByteSink& patch, const std::string& old_name, const std::string& new_name, std::int32_t old_size,
                   std::string_view extra_fields) {
  const std::string old_recorded = trailer_name(old_name);
  const std::string new_recorded = trailer_name(new_name);
  std::string text;
  text.reserve(old_recorded.size() + new_recorded.size() + 32 + extra_fields.size());
  text += format::kTrailerMagic;
  text += format::kTrailerSeparator;
  text += old_recorded;
  text += format::kTrailerSeparator;
  text += new_recorded;
  text += format::kTrailerSeparator;
  text += std::to_string(old_size);
  text += format::kTrailerSeparator;
  text += extra_fields;
  // The limit covers the length field too, and the test comes before anything is appended to
  // `patch`.
  if (text.size() + format::kLengthFieldSize > format::kMaxTrailerSize) {
    throw_error(ErrorCode::invalid_argument, ErrorDetail::names_too_long, patch.name());
  }
  char length_field[16];
  // The number counts the text without this field, left-aligned and padded with spaces: 57 becomes
  // "57" and three spaces. The reader stops at the first space and adds the field's size itself.
  std::snprintf(length_field, sizeof length_field, "%-5zu", text.size());
  text.append(length_field, format::kLengthFieldSize);
  patch.append(text.data(), text.size());
}

void strip_directory(std::string& path) {
  // Testing before the decrement lets the loop reach index 0 and end at once on an empty path.
  // "a/b\c.txt" leaves "c.txt", and a path ending in a separator leaves an empty name.
  for (std::size_t i = path.size(); i-- > 0;) {
    if (path[i] == '\\' || path[i] == '/') {
      path.erase(0, i + 1);
      return;
    }
  }
}

RecordReader::RecordReader(ByteSource& patch, std::uint64_t records_end) : reader_(patch), records_end_(records_end) {}

void record_refuse_cut(std::string_view patch_name) {
  throw_error(ErrorCode::damaged, ErrorDetail::record_cut_off, patch_name);
}

void RecordReader::cut_off() const { record_refuse_cut(reader_.source().name()); }

std::uint32_t RecordReader::read_number(unsigned width) {
  // A number must lie in front of the trailer: bytes of the trailer taken
  // as a number mean the record was cut.
  if (at_ + width > records_end_) cut_off();
  std::uint32_t value = 0;
  std::size_t available = 0;
  const std::uint8_t* bytes = reader_.peek(available);
  // Takes the number straight from the buffered bytes when all of it is there; otherwise the loop
  // below fetches it byte by byte.
  if (available >= width) {
    for (unsigned i = 0; i < width; ++i) value |= static_cast<std::uint32_t>(bytes[i]) << (8 * i);
    reader_.skip(width);
  } else {
    for (unsigned i = 0; i < width; ++i) {
      const int byte = reader_.read_byte();
      if (byte < 0) source_ended_early(reader_.source());
      value |= static_cast<std::uint32_t>(byte) << (8 * i);
    }
  }
  // Keeps `at_` level with the bytes just consumed from `reader_`.
  at_ += width;
  return value;
}

bool RecordReader::next(PatchRecord& record) {
  // After a literal that was not copied out, the reader still stands at its first byte while `at_`
  // is already past its last.
  if (reader_.position() != at_) reader_.seek(at_);
  if (at_ >= records_end_) return false;
  const int flags = reader_.read_byte();
  if (flags < 0) source_ended_early(reader_.source());
  at_ += 1;
  record.flags = static_cast<std::uint8_t>(flags);
  record.copy = (record.flags & format::kCopyRecord) != 0;
  if (record.copy) {
    record.offset = read_number(record_detail::first_width(record.flags));
    record.length = read_number(record_detail::second_width(record.flags));
  } else {
    record.length = read_number(record_detail::first_width(record.flags));
    if (at_ + record.length > records_end_) cut_off();
    // `at_` is now just past the length, where the literal's bytes begin. For a first record with
    // a 1-byte length of 5, `offset` is 2 and the next record starts at 7.
    record.offset = static_cast<std::uint32_t>(at_);
    at_ += record.length;
  }
  return true;
}

void RecordReader::append_literal(const PatchRecord& record, ByteSink& out) {
  // Works from the record's own offset and leaves `at_` alone, so the sequence of `next` calls is
  // not disturbed.
  std::uint64_t from = record.offset;
  std::uint32_t left = record.length;
  // Mostly in the bytes the reader holds already.
  if (reader_.position() != from) reader_.seek(from);
  while (left > 0) {
    std::size_t available = 0;
    const std::uint8_t* bytes = reader_.peek(available);
    // Without this, an exhausted source would keep the loop running with `left` unchanged.
    if (available == 0) source_ended_early(reader_.source());
    const auto n = static_cast<std::uint32_t>(std::min<std::uint64_t>(available, left));
    out.append(bytes, n);
    reader_.skip(n);
    left -= n;
  }
}

}  // namespace quorvanta
