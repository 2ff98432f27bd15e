#include "patchfile/record_io.h"

#include <algorithm>
#include <cstdio>

#include "common/console.h"
#include "patchfile/format.h"

namespace quorvanta {
namespace {

// What a "|" in a file name is recorded as.
constexpr char kSeparatorStandIn = '_';

constexpr const char* kSourceShort =
    "Can't read \"%s\": it ended early or a read failed. Nothing was saved.\n";

void write_number(File& file, std::uint32_t value, unsigned width) {
  for (unsigned i = 0; i < width; ++i) file.write_byte(static_cast<std::uint8_t>(value >> (8 * i)));
}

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

bool read_number(File& file, unsigned width, std::uint32_t& value) {
  std::uint32_t assembled = 0;
  for (unsigned i = 0; i < width; ++i) {
    int byte = file.read_byte();
    if (byte < 0) return false;
    assembled |= static_cast<std::uint32_t>(byte) << (8 * i);
  }
  value = assembled;
  return true;
}

}  // namespace

void write_u16le(File& file, std::uint16_t value) { write_number(file, value, 2); }
void write_u32le(File& file, std::uint32_t value) { write_number(file, value, 4); }

bool read_u16le(File& file, std::uint16_t& value) {
  std::uint32_t wide = 0;
  if (!read_number(file, 2, wide)) return false;
  value = static_cast<std::uint16_t>(wide);
  return true;
}

bool read_u32le(File& file, std::uint32_t& value) { return read_number(file, 4, value); }

std::uint32_t copy_range(File& dest, File& source, std::uint64_t offset, std::uint32_t length) {
  if (!source.seek(offset)) fatal(kSourceShort, source.path().c_str());
  unsigned char buffer[format::kCopyBufferSize];
  std::uint32_t left = length;
  while (left > 0) {
    std::size_t piece = left < sizeof buffer ? left : sizeof buffer;
    if (source.read(buffer, piece) != piece) fatal(kSourceShort, source.path().c_str());
    dest.write(buffer, piece);
    left -= static_cast<std::uint32_t>(piece);
  }
  return length;
}

void write_literal_record(File& patch, File& new_file, std::uint32_t from, std::uint32_t length) {
  std::uint8_t flags = first_width_flag(length);
  patch.write_byte(flags);
  write_number(patch, length, format::number_width(length));
  copy_range(patch, new_file, from, length);
}

void write_final_literal_record(File& patch, File& new_file, std::uint32_t from, std::uint32_t length) {
  patch.write_byte(format::kFinalLiteralFlags);
  write_u32le(patch, length);
  copy_range(patch, new_file, from, length);
}

void write_copy_record(File& patch, std::uint32_t offset, std::uint32_t length) {
  std::uint8_t flags = static_cast<std::uint8_t>(format::kCopyRecord | first_width_flag(offset) |
                                                 second_width_flag(length));
  patch.write_byte(flags);
  write_number(patch, offset, format::number_width(offset));
  write_number(patch, length, format::number_width(length));
}

void write_trailer(File& patch, std::string& old_name, std::string& new_name, std::int32_t old_size,
                   std::string_view extra_fields) {
  strip_directory(old_name);
  strip_directory(new_name);
  // The trailer has no escape for its separator: a "|" in a name would be
  // read as the end of that name, shifting the old size out of its field.
  std::replace(old_name.begin(), old_name.end(), format::kTrailerSeparator, kSeparatorStandIn);
  std::replace(new_name.begin(), new_name.end(), format::kTrailerSeparator, kSeparatorStandIn);
  std::string text;
  text.reserve(old_name.size() + new_name.size() + 32);
  text += format::kTrailerMagic;
  text += format::kTrailerSeparator;
  text += old_name;
  text += format::kTrailerSeparator;
  text += new_name;
  text += format::kTrailerSeparator;
  text += std::to_string(old_size);
  text += format::kTrailerSeparator;
  text += extra_fields;
  if (text.size() + format::kLengthFieldSize > format::kMaxTrailerSize) {
    fatal("The file names are too long to be recorded in \"%s\". Nothing was saved.\n", patch.path().c_str());
  }
  char length_field[16];
  std::snprintf(length_field, sizeof length_field, "%-5zu", text.size());
  patch.write(text.data(), text.size());
  patch.write(length_field, format::kLengthFieldSize);
}

void strip_directory(std::string& path) {
  for (std::size_t i = path.size(); i-- > 0;) {
    if (path[i] == '\\' || path[i] == '/') {
      path.erase(0, i + 1);
      return;
    }
  }
}

}  // namespace quorvanta
