// The patch file format.
//
// A patch has no header: it is a run of records followed by a text trailer.
//
//   records       copy and literal records, back to back, no count
//   trailer text  "Quorvanta|" old name "|" new name "|" old size "|"
//   length field  the trailer text's length L, "%-5d" (five characters)
//
// The records end at (file size - L - 5). Every record begins with a flags
// byte; the numbers after it are unsigned, little-endian, 1, 2 or 4 bytes:
//
//   bit 0 (0x01)  set: copy record; clear: literal record
//   bit 1 (0x02)  first number is 1 byte
//   bit 2 (0x04)  first number is 2 bytes (only when bit 1 is clear)
//   bit 3 (0x08)  copy record: second number is 1 byte
//   bit 4 (0x10)  copy record: second number is 2 bytes (only when bit 3 is clear)
//   bits 5-7      written as 0, ignored when read
//
// Neither bit of a pair set means 4 bytes; both set, the narrower wins.
//   copy record:    flags, offset in the old file, length
//   literal record: flags, length, then that many bytes of the new file
// Replaying the records in order, each appending its bytes, gives the new
// file. The writer uses the narrowest width for each number (below 0x100: 1
// byte, below 0x10000: 2 bytes, else 4), except that the literal record after
// the last copy record always has flags 0x00 and a 4-byte length.
//
// Names in the trailer are bare file names (directories cut off), stored as
// the bytes they are; the format has no escape for "|", so the writer
// records a "|" in a name as "_". The old size is
// signed decimal. Readers ignore fields after the old size that they do not
// know, which is how optional fields are added without breaking them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace quorvanta::format {

inline constexpr std::uint8_t kCopyRecord = 0x01;
inline constexpr std::uint8_t kFirstIs1Byte = 0x02;
inline constexpr std::uint8_t kFirstIs2Bytes = 0x04;
inline constexpr std::uint8_t kSecondIs1Byte = 0x08;
inline constexpr std::uint8_t kSecondIs2Bytes = 0x10;
inline constexpr std::uint8_t kFinalLiteralFlags = 0x00;

inline constexpr std::string_view kTrailerMagic = "Quorvanta";
inline constexpr char kTrailerSeparator = '|';
inline constexpr std::size_t kLengthFieldSize = 5;
// The trailer (text and length field) fits a 4096-byte buffer with its
// terminating zero; no reader accepts a longer one.
inline constexpr std::size_t kMaxTrailerSize = 4095;

// `copy_range` moves bytes through a fixed buffer of this size.
inline constexpr std::size_t kCopyBufferSize = 1024;

// Bytes a number takes under the narrowest width rule: 1, 2 or 4.
constexpr unsigned number_width(std::uint32_t value) { return value < 0x100u ? 1u : value < 0x10000u ? 2u : 4u; }

}  // namespace quorvanta::format
