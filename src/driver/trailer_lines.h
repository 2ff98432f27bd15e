// The trailer of a chosen patch, as apply mode reads it out to the user.
#pragma once

#include "jobs/apply_job.h"
#include "patchfile/trailer_reader.h"

namespace quorvanta {

// Reads the trailer of `patch` (patch_trailer decides), with its names spelt
// as this system spells file names (`platform::recorded_file_name`), and
// prints the two name lines as far as the patch has them, each name through
// `display_name`:
//   "\nThis Patch was generated from...\n -> orig-file \"%s\""
//   "\n ->  new-file \"%s\"\n\n"
// A refusal is thrown as trailer_refuse's Error naming the patch; once the
// orig-file line stands without its line end, its detail is
// new_name_unclosed, whose message finishes the line (failure_text.h). A
// container that can't be read is refused with its own Error, before a
// line is printed.
Trailer show_trailer(PatchInput& patch);
// The same for a plain patch at hand.
Trailer show_trailer(ByteSource& patch);

}  // namespace quorvanta
