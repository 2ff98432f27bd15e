// Rebuilding the new file from the old file and a patch's records.
//
// The records (layout in format.h) are replayed in order from offset 0 of the
// patch up to the trailer, each one appending its bytes to the new file: a
// copy record the `length` bytes of the old file that start at `offset`, a
// literal record the `length` bytes that follow it in the patch.
//
// Every number read from the patch is checked before it is used, since
// patches come from people other than the user: a record, its numbers and its
// data included, must end at or before the trailer (record_io.h), and a copy
// record's range (offset + length, computed in 64 bits) must lie inside the
// old file. A patch that fails a check is damaged; the replay throws
// Error(damaged) naming the patch, with its detail:
//   record_cut_off     its last record is cut off by the end of the records
//   copy_outside_old   it copies from past the old file's end (expected: the
//                      old file's size, actual: where the copy ends)
//   rebuilds_too_much  it would rebuild a file of 2 GiB or more (limit)
// (the last one before the record that would reach 2 GiB is replayed).
//
// Memory: no allocation follows a length read from the patch. The old file
// is read from its own bytes when its source has them (mapped or held);
// otherwise it is held whole when that fits (common/memory_rule.h: copy
// records reach anywhere in it), and read in pieces when even that fails.
#pragma once

#include <cstdint>

#include "common/byte_stream.h"
#include "patchfile/trailer_reader.h"

namespace quorvanta {

struct ApplyResult {
  std::uint64_t new_size = 0;  // bytes appended to the new file
};

// Checks the old file and replays every record of `patch` (whose trailer
// `trailer_read` accepted as `trailer`) into `new_file`. Never commits or
// discards `new_file`: the caller commits it once this returns, and drops it
// when this throws.
//
// Before anything is appended: the old file must be below 2 GiB, and when
// `trailer.old_size` is not 0 its size must equal it, else
// Error(wrong_old_file, old_size_differs) naming it (expected: the recorded
// size, actual: its size); when the patch records the old file's CRC-32 it
// must have it, else Error(wrong_old_file, old_crc_differs) with the two
// CRC-32s, the one it has already taken. When the patch records the new
// file's length or CRC-32, what was appended must have them, else
// Error(damaged, result_differs) naming the patch, with the recorded and
// the rebuilt value. A source that reads short throws Error(cant_read)
// naming it.
ApplyResult patch_apply(ByteSource& old_file, ByteSource& patch, const Trailer& trailer, ByteSink& new_file);

}  // namespace quorvanta
