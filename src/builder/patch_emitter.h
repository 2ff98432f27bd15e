// Patch emission: the engine of create mode. Turns every accepted match into
// records the moment it is found, then ends the patch.
//
// A patch written here holds, in order: one or more groups of a literal
// record (the new-file bytes no record covers yet, when there are any) and a
// copy record (the match); a final literal record with the rest of the new
// file; the trailer with the bare names and the old file's size (layout in
// patchfile/format.h). A match never covers the last byte of the new file,
// so the final literal record always holds at least one byte.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "builder/match_search.h"
#include "common/patch_job.h"

namespace quorvanta {

struct PatchEmitter {
  File* patch_file;  // not owned
  File* new_file;    // not owned; literal bytes are copied from it
  std::uint32_t emitted_end = 0;  // the records so far rebuild new-file bytes 0 to emitted_end - 1
  std::uint32_t copy_count = 0;
};

// Writes the records for one match: a literal record for the bytes before
// it, when there are any, then its copy record.
void emit_match(PatchEmitter& emitter, const Match& match);

// Ends the patch: the final literal record and the trailer (`trailer_extra`
// after the old size). Without a single copy record the output is discarded
// and the run ends with "These files have nothing much in common\n": a file
// already at the chosen patch path stays exactly as it was.
void finish_patch(PatchEmitter& emitter, PatchJob& job, std::uint32_t new_size, std::uint32_t old_size,
                  std::string_view trailer_extra);

// Writes the whole patch (records and trailer) for job.old_file and
// job.new_file (open inputs) to job.patch_file (an open output from
// File::create_output), without committing it. Refuses files of
// kMaxFileSize or more (message naming the file, before anything is
// written). "These files have nothing much in common\n" ends the run
// through fatal; the pending output is discarded, so a file already at the
// chosen patch path stays exactly as it was. `trailer_extra` is passed to
// write_trailer (optional trailer fields; empty by default).
// job.old_name and job.new_name hold the chosen paths on entry; the trailer
// writer cuts them to bare names in place. `options` only say how the
// search may use the machine; the patch is the same for all of them.
void write_patch(PatchJob& job, std::string_view trailer_extra = {}, const SearchOptions& options = {});

// write_patch, then closes old_file and new_file (on Windows an open file
// can't be replaced, and the user may have chosen an input as the patch
// path), then commits patch_file.
void build_patch(PatchJob& job, const SearchOptions& options = {});

}  // namespace quorvanta
