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
#include <string>

#include "common/patch_job.h"

namespace quorvanta {

// What an accepted trailer records.
struct Trailer {
  std::string old_name;         // as recorded: any bytes but "|" and zero
  std::string new_name;
  std::int32_t old_size = 0;    // 0: none recorded
  std::uint32_t records_end = 0;
  std::string optional_fields;  // "name=value|" fields after the old size
};

enum class TrailerVerdict {
  accepted,
  not_a_patch,        // no patch trailer; no name was found
  new_name_unclosed,  // the old name was found; the new name has no closing "|"
  old_size_too_big,   // both names were found; the old size does not fit 32 bits
  too_big,            // the file is 2 GiB or larger
  unreadable,         // a seek or read of the file failed
};

// Checks the trailer of the open `patch` without a word on the console.
// Fills `trailer` as far as it got (the names, for the verdicts that come
// after them); on acceptance leaves `patch` at offset 0.
TrailerVerdict trailer_load(File& patch, Trailer& trailer);

// Accepts `job.patch_file` (an open input; `job.patch_path` names it in the
// messages) or ends the run through `fatal` with
// "\"%s\" is not a valid Quorvanta file.\n", or with the same message after
// a line end once the orig-file line has been printed. Prints the two name
// lines, each name shown with every byte below 0x20 and 0x7F as "?":
//   "\nThis Patch was generated from...\n -> orig-file \"%s\""
//   "\n ->  new-file \"%s\"\n\n"
// Sets `old_name`, `new_name` (the recorded bytes), `old_size`,
// `records_end` and the recorded `checksums`, and leaves the patch file at
// offset 0. A checksum field that is given twice or can't be read is a
// rejection with "\"%s\" is not a valid Quorvanta file.\n", after the name
// lines: the patch claims a check it can't be held to. A patch file of
// 2 GiB or more, or one that can't be read, ends the run with its own
// message.
void read_trailer(PatchJob& job);

}  // namespace quorvanta
