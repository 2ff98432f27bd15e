// The apply job, once for every front end: a patch and the old file in, the
// new file out.
//
//   apply_open  refuses an output it must not write (output_check,
//               stdout_check), opens the patch (input_open, then
//               patch_open: its container told), reads its trailer
//               (patch_read_trailer), refuses a patch without checksums
//               when they are required, and opens the old file, in this
//               order;
//   apply_run   creates the output (last: a refused input leaves nothing to
//               clean up), replays the records with every check of the
//               applier, closes the old file and only then commits the new
//               one.
//
// A patch in a container is never held whole in memory: its content is
// decoded as it is read, once to find its trailer (the container is
// checked whole then, before anything is created) and once more for the
// replay, which takes it piece by piece.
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
  std::unique_ptr<ByteSource> stored;  // the file as stored
  PatchContainer container = PatchContainer::plain;
  std::uint64_t stored_size = 0;
  std::uint64_t limit = kMaxFileSize;  // a container's content of this size or more is refused
  // A container's content held in memory, for readers that read the
  // records at any offset (patch_hold); none otherwise.
  std::unique_ptr<ByteSource> held;
  std::uint64_t plain_size = 0;  // of the plain patch, once its trailer was read
  Trailer trailer;               // once read

  explicit operator bool() const { return stored != nullptr; }
  const std::string& name() const { return stored->name(); }
  // The plain patch as a source, when it is at hand as one: the stored
  // file itself when it is plain, a container's content once held;
  // nullptr otherwise.
  ByteSource* plain() const;
  void close() {
    held.reset();
    stored.reset();
  }
};

// The patch `stored` holds, with its container told by its first bytes.
// Nothing is decoded yet; a container's content of `limit` bytes or more
// is refused when it is.
PatchInput patch_open(JobInput stored, std::uint64_t limit = kMaxFileSize);

// Reads the trailer of the plain patch into `trailer` and gives
// trailer_read's verdict for it (the patch's `trailer` is left as it
// was). A container is decoded whole for it, in a fixed amount of memory,
// and refused with its own Errors when it is damaged or too large.
TrailerVerdict patch_trailer(PatchInput& patch, Trailer& trailer);

// Reads the patch's trailer into `patch.trailer`; a file that is not a
// patch throws trailer_refuse's Error naming it.
void patch_read_trailer(PatchInput& patch);

// Holds a container's content in memory (container_unpack), for a reader
// that goes through the records at any offset; nothing for a plain patch.
void patch_hold(PatchInput& patch);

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
