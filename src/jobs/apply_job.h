// The apply job, once for every front end: a patch and the old file in, the
// new file out.
//
//   apply_open  refuses an output it must not write (output_check,
//               stdout_check), opens the patch (input_open, then
//               patch_open: out of its container), reads its trailer
//               (patch_read_trailer), refuses a patch without checksums
//               when they are required, and opens the old file, in this
//               order;
//   apply_run   creates the output (last: a refused input leaves nothing to
//               clean up), replays the records with every check of the
//               applier, closes the old file and only then commits the new
//               one.
//
// A front end that opens the files its own way (the interactive tool asks
// for each in turn) opens them with the same functions and calls the
// second form of apply_run. Every failure is thrown as an Error and leaves
// the output's path as it was; a wrong old file carries the size or CRC-32
// the applier found. A result that is not what the patch records, from an
// old file that is no longer as it was opened (rewritten in place while it
// was read), is Error(input_changed, changed_while_applied) naming the old
// file, not the patch.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "common/byte_stream.h"
#include "common/limits.h"
#include "jobs/job_events.h"
#include "jobs/job_input.h"
#include "jobs/job_output.h"
#include "jobs/patch_container.h"
#include "patchfile/trailer_reader.h"

namespace quorvanta {

// A patch as a job reads it.
struct PatchInput {
  std::unique_ptr<ByteSource> source;  // the plain patch: as stored, or the content of its container
  PatchContainer container = PatchContainer::plain;
  std::uint64_t stored_size = 0;  // of the file as stored
  Trailer trailer;                // once read

  explicit operator bool() const { return source != nullptr; }
  const std::string& name() const { return source->name(); }
  void close() { source.reset(); }
};

// The patch `stored` holds, out of its container (container_unpack, which
// refuses content of `limit` bytes or more). The trailer is not read yet.
PatchInput patch_open(JobInput stored, std::uint64_t limit = kMaxFileSize);

// Reads the patch's trailer into `patch.trailer`; a file that is not a
// patch throws trailer_refuse's Error naming it.
void patch_read_trailer(PatchInput& patch);

// Whether the file at `path` reads as a patch, plain or in a container, at
// no more cost than a container of `limit` bytes that holds less than
// `limit`. Never throws.
bool patch_probe(const std::string& path, std::uint64_t limit);

struct ApplyRequest {
  InputSpec old_file;
  InputSpec patch;
  OutputSpec new_file;
  OutputRules rules;
  // A patch that records no CRC-32 fields is refused: Error(invalid_argument,
  // checksums_required) naming it.
  bool require_checksums = false;
};

struct ApplyFiles {
  PatchInput patch;
  JobInput old_file;
  OutputSpec new_spec;  // created by apply_run
  JobOutput new_file;
};

struct ApplyOutcome {
  std::uint64_t new_size = 0;
  MemoryBlock block;  // the new file, for a memory output
};

ApplyFiles apply_open(const ApplyRequest& request);

ApplyOutcome apply_run(ApplyFiles& files, JobEvents& events);
// `new_file` open already.
ApplyOutcome apply_run(JobInput& old_file, PatchInput& patch, JobOutput& new_file, JobEvents& events);

}  // namespace quorvanta
