// Recognising a patch file from its end and reading what its trailer records.
//
// A patch has no header, so the trailer (layout in format.h) is the only sign
// that a file is a patch. The reader accepts a file when, in this order:
//
//   1. it is below 2 GiB and at least 5 bytes long;
//   2. its last five bytes, read as a number by the C `atoi` rule (leading
//      white space, an optional sign, the digits up to the first other
//      character; none gives 0), give a text length L such that the whole
//      trailer, T = L + 5 bytes, is neither negative, longer than the file,
//      nor longer than 4095 bytes;
//   3. the last T bytes, read as text up to the first zero byte if any,
//      begin with exactly "Quorvanta|" and hold two more "|", which close the
//      old name and the new name;
//   4. the old size, when the rest after the new name's "|" holds one more
//      "|", converts by the `atoi` rule to a number that fits 32 bits signed.
//      Without that "|" the patch records no old size (0).
//
// Nothing else is checked here: not the names, not the records in front of
// the trailer (the applier checks those as it replays them). The records end
// where the trailer begins, at (file size - T).
//
// Whatever follows the "|" after the old size are optional fields, each
// "name=value|". They are kept in `Trailer::optional_fields` as recorded.
// The checksum fields (checksum_fields.h) are the ones known; fields of other
// names are ignored, as every reader of the format ignores them.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "common/byte_stream.h"
#include "patchfile/checksum_fields.h"

namespace quorvanta {

// What an accepted trailer records.
struct Trailer {
  std::string old_name;  // as recorded: any bytes but "|" and zero
  std::string new_name;
  std::int32_t old_size = 0;  // 0: none recorded
  std::uint32_t records_end = 0;
  std::string optional_fields;  // "name=value|" fields after the old size
  RecordedChecksums checksums;  // the known ones among them
};

enum class TrailerVerdict {
  accepted,
  not_a_patch,          // no patch trailer; no name was found
  new_name_unclosed,    // the old name was found; the new name has no closing "|"
  old_size_too_big,     // both names were found; the old size does not fit 32 bits
  bad_checksum_fields,  // all of it was read, but a checksum field is given twice or can't be read
  too_big,              // the file is 2 GiB or larger
  unreadable,           // a read of the file failed
};

// Decides whether `patch` is a patch and reads what its trailer records,
// without a word to anyone. Fills `trailer` as far as it got: the old name
// for every verdict from new_name_unclosed on, both names from
// old_size_too_big on. A checksum field given twice or whose value can't be
// read is a refusal (bad_checksum_fields): the patch claims a check it
// can't be held to.
TrailerVerdict trailer_read(ByteSource& patch, Trailer& trailer);

// The same verdict, and the same `trailer`, for a patch of `size` bytes of
// which only the last ones, `tail`, are at hand (a patch that arrived as a
// stream): `tail` must hold at least the last min(`size`, 4095) bytes,
// which is as far back as a trailer reaches; a shorter one is unreadable.
TrailerVerdict trailer_read_tail(std::span<const std::uint8_t> tail, std::uint64_t size, Trailer& trailer);

// Throws the refusal `verdict` (not accepted) as an Error naming the patch:
// too_big (patch_too_big), cant_read (read_failed), and not_a_patch with the
// verdict as its detail (not_a_patch, new_name_unclosed, old_size_too_big,
// bad_checksum_fields).
[[noreturn]] void trailer_refuse(TrailerVerdict verdict, std::string_view patch_name);

}  // namespace quorvanta
