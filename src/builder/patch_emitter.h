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

#include "builder/build_events.h"
#include "builder/match_search.h"
#include "common/byte_stream.h"

namespace quorvanta {

struct PatchEmitter {
  ByteSink* patch_file;           // not owned
  ByteSource* new_file;           // not owned; literal bytes are copied from it
  std::uint32_t emitted_end = 0;  // the records so far rebuild new-file bytes 0 to emitted_end - 1
  std::uint32_t copy_count = 0;
};

// Writes the records for one match: a literal record for the bytes before
// it, when there are any, then its copy record.
void emit_match(PatchEmitter& emitter, const Match& match);

// Ends the patch: the final literal record for the new-file bytes after the
// last match (none when there are none left), then the trailer.
void emit_end(PatchEmitter& emitter, std::uint32_t new_size, const std::string& old_name, const std::string& new_name,
              std::uint32_t old_size, std::string_view trailer_fields);

struct BuildOptions {
  // Optional trailer fields, each "name=value|", written after the old size.
  std::string_view trailer_fields;
  // Two files with nothing in common give no patch (a patch of nothing but
  // literal bytes would only be a larger copy of the new file): refused with
  // Error(nothing_in_common). Off, such a patch is written: one literal
  // record of the whole new file and the trailer.
  bool refuse_unrelated = true;
  // How the search may use the machine: threads, and where to add the time
  // of each phase. Neither changes a byte of the patch.
  SearchOptions search;
};

struct BuildResult {
  std::uint32_t old_size = 0;
  std::uint32_t new_size = 0;
  std::uint32_t copy_count = 0;     // copy records written
  std::uint32_t index_threads = 1;  // the threads the index pass used
};

// Decides and writes the whole patch of `new_file` against `old_file`:
// every record and the trailer, which records `old_name` and `new_name` cut
// to bare names (record_io.h: trailer_name). Appends to `patch` and nothing
// more: never commits it (the caller does, once this returns) and never
// discards it. Throws Error: too_big for an input of 2 GiB or more (before
// anything is appended), cant_read for an input that reads short,
// nothing_in_common as the options say, and whatever `patch` throws.
BuildResult patch_build(ByteSource& old_file, ByteSource& new_file, const std::string& old_name,
                        const std::string& new_name, ByteSink& patch, BuildEvents& events,
                        const BuildOptions& options = {});

}  // namespace quorvanta
