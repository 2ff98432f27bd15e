// The apply job's replay and commit, fed the patch in pieces: one object
// for every apply, whether the whole patch is at hand or it arrives as it
// downloads.
//
// The old file and the new file are opened by the caller (input_open,
// output_open) and must outlive the object. Either the patch's trailer was
// read already (the whole patch at hand: apply_run reads it first, so the
// old file is checked before anything is written, and the result's size is
// known) and the plain patch's bytes are fed, or the patch arrives as a
// stream, plain or in a container told from its first bytes, and its
// trailer is read once it has ended. Either way the records are replayed
// by the one applier (patchfile/patch_applier.h) as they come, with every
// check it makes; `finish` then tells `saving`, closes the old file (it may
// be rebuilt in place) and commits the new one.
//
// Any failure throws an Error and discards the new file at once, so that
// its path is as it was even while the object lives on; every later call
// throws the same Error again. A result that is not what the patch records
// from an old file that changed while it was read is the old file's
// failure, not the patch's (apply_check_old_unchanged).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>

#include "common/error.h"
#include "jobs/apply_job.h"
#include "jobs/job_events.h"
#include "jobs/job_input.h"
#include "jobs/job_output.h"
#include "jobs/patch_container.h"
#include "patchfile/patch_applier.h"
#include "patchfile/trailer_reader.h"

namespace quorvanta {

// A result that is not what the patch records (`error` is result_differs)
// need not be the patch's fault: the old file may have been rewritten in
// place while its bytes were copied, after its size and CRC-32 were found
// as recorded. So the old file is looked at again (its size and time, and
// its CRC-32 against the one `trailer` records) and, when it changed,
// Error(input_changed, changed_while_applied) naming it is thrown instead.
// The same goes for an old size or CRC-32 that differs from a trailer read
// only at the patch's end, judged by size and time alone. Returns for any
// other error, or an old file as it was opened.
void apply_check_old_unchanged(const Error& error, JobInput& old_file, const Trailer* trailer);

// The same job as an ApplyStream given the whole plain patch `patch` (its
// trailer read as `trailer`), when its bytes and the old file's are at hand
// (patch_can_place), the output is a file and the writing is not followed:
// the records are placed by patch_place, on a few threads, then `saving` is
// told, the old file closed and the output committed. The same checks,
// refusals and discarding of the output on any failure as the stream's.
ApplyOutcome apply_placed(JobInput& old_file, ByteSource& patch, const Trailer& trailer, JobOutput& new_file,
                          JobEvents& events);

class ApplyStream {
 public:
  // For a patch that arrives as a stream, named `patch_name` in refusals.
  ApplyStream(JobInput& old_file, JobOutput& new_file, std::string patch_name, JobEvents& events);
  // For a plain patch whose trailer was read already; `total` is what the
  // result will hold, when known (0 otherwise), for `writing`.
  ApplyStream(JobInput& old_file, JobOutput& new_file, std::string patch_name, const Trailer& trailer,
              JobEvents& events, std::uint64_t total);
  ~ApplyStream();
  ApplyStream(const ApplyStream&) = delete;
  ApplyStream& operator=(const ApplyStream&) = delete;

  // The next `length` bytes of the patch (as stored, or plain when the
  // trailer was given).
  void feed(const void* data, std::size_t length);
  // The patch has ended: checks, saves, and gives the result.
  ApplyOutcome finish();

 private:
  template <typename Step>
  auto guarded(Step step);

  JobInput& old_file_;
  JobOutput& new_file_;
  JobEvents& events_;
  const std::string patch_name_;
  std::optional<TellingSink> told_;
  std::unique_ptr<StreamApplier> applier_;
  std::exception_ptr failure_;
  // A patch that arrives as a stream: its first bytes, to name another
  // compressor's file when it holds no patch.
  bool streamed_ = false;
  std::array<std::uint8_t, kForeignSignature> start_{};
  std::size_t start_have_ = 0;
};

}  // namespace quorvanta
