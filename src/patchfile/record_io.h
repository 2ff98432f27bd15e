// Writing and reading the pieces of a patch file (layout in format.h).
//
// Numbers go one byte at a time, lowest first, never as an image of memory.
// Writers append to a `ByteSink`, whose failures are thrown as Error. A
// record's header is taken apart here: by the record reader, for anything
// that describes a patch, and by `record_header_read`, for the applier,
// which replays records from the pieces of a patch as they arrive.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/byte_stream.h"
#include "patchfile/format.h"

namespace quorvanta {

// Appends `length` bytes of `source`, from `offset` on, to `dest`. Never
// invents bytes: when `source` can't supply all of them (it is shorter, it
// shrank, a read failed) throws Error(cant_read) naming `source`.
void copy_range(ByteSink& dest, ByteSource& source, std::uint64_t offset, std::uint32_t length);

// One literal record with the `length` bytes of `new_file` at `from`.
void write_literal_record(ByteSink& patch, ByteSource& new_file, std::uint32_t from, std::uint32_t length);
// The same with flags 0x00 and a 4-byte length whatever the length: the
// record that follows the last copy record.
void write_final_literal_record(ByteSink& patch, ByteSource& new_file, std::uint32_t from, std::uint32_t length);
void write_copy_record(ByteSink& patch, std::uint32_t offset, std::uint32_t length);

// The headers of those records, byte for byte what the writers above put
// in front of a record's data, for a caller that builds records in memory.
// Each is at most kLongestRecordHeader bytes; the result is how many.
inline constexpr std::size_t kLongestRecordHeader = 9;
std::size_t literal_record_header(std::uint32_t length, std::uint8_t* out);
std::size_t copy_record_header(std::uint32_t offset, std::uint32_t length, std::uint8_t* out);

// The names as the trailer records them: cut with `strip_directory`, each
// "|" recorded as "_" (the format has no escape for its separator).
std::string trailer_name(std::string name);

// Writes the trailer text and its length field for the two names (recorded
// as `trailer_name` gives them) and the old size. `extra_fields`, when
// given, follows the old size's "|" (each optional field ends in its own
// "|"). A trailer that would not fit the readers' limit throws
// Error(invalid_argument, names_too_long) naming the patch; nothing is
// appended then.
void write_trailer(ByteSink& patch, const std::string& old_name, const std::string& new_name, std::int32_t old_size,
                   std::string_view extra_fields = {});

// Keeps only what follows the last "\\" or "/" of `path`, a separator at
// its very start included, so a recorded name is always bare.
void strip_directory(std::string& path);

// One record as the reader found it: a copy of `length` old-file bytes from
// `offset`, or a literal of `length` bytes that start at `offset` in the
// patch.
struct PatchRecord {
  bool copy = false;
  std::uint8_t flags = 0;
  std::uint32_t offset = 0;
  std::uint32_t length = 0;
};

// Bytes a record's flags byte and numbers take, told by its flags byte:
// from 2 (a literal's 1-byte length) to 9 (a copy's two 4-byte numbers).
// Defined below, inline: the applier takes every record apart with these.
inline unsigned record_header_size(std::uint8_t flags);

// The record whose flags byte and numbers are the record_header_size bytes
// at `header`. A literal's `offset` is left 0: where its bytes begin is the
// reader's to say.
inline PatchRecord record_header_read(const std::uint8_t* header);

namespace record_detail {

// Width of a record's first number: its offset or, in a literal record, its
// length. Both bits set, the narrower width wins.
inline unsigned first_width(std::uint8_t flags) {
  if ((flags & format::kFirstIs1Byte) != 0) return 1;
  return (flags & format::kFirstIs2Bytes) != 0 ? 2 : 4;
}

// Width of a copy record's length.
inline unsigned second_width(std::uint8_t flags) {
  if ((flags & format::kSecondIs1Byte) != 0) return 1;
  return (flags & format::kSecondIs2Bytes) != 0 ? 2 : 4;
}

inline std::uint32_t number(const std::uint8_t* bytes, unsigned width) {
  switch (width) {
    case 1: return bytes[0];
    case 2: return bytes[0] | static_cast<std::uint32_t>(bytes[1]) << 8;
    default:
      return bytes[0] | static_cast<std::uint32_t>(bytes[1]) << 8 | static_cast<std::uint32_t>(bytes[2]) << 16 |
             static_cast<std::uint32_t>(bytes[3]) << 24;
  }
}

}  // namespace record_detail

inline unsigned record_header_size(std::uint8_t flags) {
  const bool copy = (flags & format::kCopyRecord) != 0;
  return 1 + record_detail::first_width(flags) + (copy ? record_detail::second_width(flags) : 0);
}

inline PatchRecord record_header_read(const std::uint8_t* header) {
  PatchRecord record;
  record.flags = header[0];
  record.copy = (record.flags & format::kCopyRecord) != 0;
  const unsigned first = record_detail::first_width(record.flags);
  if (record.copy) {
    record.offset = record_detail::number(header + 1, first);
    record.length = record_detail::number(header + 1 + first, record_detail::second_width(record.flags));
  } else {
    record.length = record_detail::number(header + 1, first);
  }
  return record;
}

// Throws Error(damaged, record_cut_off) naming the patch: a record cut off
// by the end of the records (below).
[[noreturn]] void record_refuse_cut(std::string_view patch_name);

// Takes the records of a patch apart, in order, from offset 0 up to
// `records_end` (where the trailer begins). Every record, its numbers and a
// literal's bytes included, must end at or before `records_end`: one that
// does not is cut off by the trailer, and `next` throws Error(damaged,
// record_cut_off) naming the patch; a patch that reads short throws
// Error(cant_read, source_ended_early).
class RecordReader {
 public:
  RecordReader(ByteSource& patch, std::uint64_t records_end);

  // The next record; false once every record has been read. A literal's
  // bytes are passed over (`append_literal` copies them first, if wanted).
  bool next(PatchRecord& record);
  // Appends the bytes of the literal record `next` just gave.
  void append_literal(const PatchRecord& record, ByteSink& out);
  // Where the next record starts.
  std::uint64_t position() const { return at_; }

 private:
  [[noreturn]] void cut_off() const;
  std::uint32_t read_number(unsigned width);

  SourceReader reader_;
  std::uint64_t records_end_;
  std::uint64_t at_ = 0;
};

}  // namespace quorvanta
