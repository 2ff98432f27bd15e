// Rebuilding the new file from the old file and a patch's records.
//
// The records (layout in format.h) are replayed in order from offset 0 of the
// patch up to `records_end`, where the trailer begins, each one appending its
// bytes to the new file: a copy record the `length` bytes of the old file
// that start at `offset`, a literal record the `length` bytes that follow it
// in the patch.
//
// Every number read from the patch is checked before it is used, since
// patches come from people other than the user: a record, its numbers and its
// data included, must end at or before `records_end`, and a copy record's
// range (offset + length, computed in 64 bits) must lie inside the old file
// as measured. A patch that fails a check is damaged; the run ends through
// `fatal` with one of these messages, naming the patch:
//   "\"%s\" is damaged or incomplete: its last record is cut off by the end
//    of the records. Nothing was saved.\n"
//   "\"%s\" is damaged or was made from a different old file: it copies bytes
//    from past the old file's end. Nothing was saved.\n"
//   "\"%s\" is damaged: it would rebuild a file of 2 GiB or more, larger than
//    any file a patch is made from. Nothing was saved.\n"
// (the last one before the record that would reach 2 GiB is replayed).
// The new file is an output that reaches its chosen path only when committed,
// so after any of them nothing there has changed.
//
// Memory: no allocation follows a length read from the patch. The old file
// is held whole when it fits with 30 MiB to spare (copy records reach
// anywhere in it); otherwise its bytes, like the patch's, move through
// fixed buffers.
#pragma once

#include "common/patch_job.h"

namespace quorvanta {

// Checks the old file and replays every record into `job.new_file` (an open
// output). The old file must be below 2 GiB, and when `job.old_size` is not 0
// its size must equal it, else the run ends with
// "'Old' file is different from the one used to create this patch\n"; the
// same when the patch records the old file's CRC-32 and it differs (checked
// before anything is written). When the patch records the new file's length
// or CRC-32, what was written must have them, else the run ends with
//   "\"%s\" is damaged: the file it rebuilds is not the one it was made to
//    produce (its length or CRC-32 differs from the recorded one). Nothing
//    was saved.\n"
// naming the patch.
// Expects the job as `read_trailer` leaves it. Leaves all three files open
// and the new file not committed, for a caller that checks or commits the
// result itself.
void replay_records(PatchJob& job);

// `replay_records`, then closes the old file, commits the new file and closes
// the patch file, in this order: the user may rebuild the old file in place,
// and a file that is still open can't be replaced everywhere.
void apply_patch(PatchJob& job);

}  // namespace quorvanta
