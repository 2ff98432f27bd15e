// The create job, once for every front end: the old file and the new file
// in, a patch out.
//
//   create_open  refuses an output it must not write (output_check,
//                stdout_check), opens the old file, the new file
//                (input_open) and the patch's output (output_open), in this
//                order;
//   create_run   records the checksum fields, builds the patch, checks it
//                before it is saved (patch_check), closes the inputs and
//                only then commits the patch, stored in its container.
//
// A front end that opens the files its own way (the interactive tool asks
// for each in turn) opens them with the same functions and calls the
// second form of create_run. Every failure is thrown as an Error and leaves
// the output's path as it was.
#pragma once

#include <cstdint>

#include "builder/match_search.h"
#include "builder/patch_emitter.h"
#include "jobs/job_events.h"
#include "jobs/job_input.h"
#include "jobs/job_output.h"
#include "jobs/patch_container.h"

namespace quorvanta {

// How the records are found. `fixed`: the one algorithm every copy of the
// tool follows, byte for byte.
enum class Matcher { fixed };

struct CreateOptions {
  bool checksum = true;           // record the CRC-32 fields (off: the bare layout)
  bool verify = true;             // check the patch before it is saved
  bool refuse_unrelated = false;  // two files with nothing in common: Error(nothing_in_common)
  PatchContainer container = PatchContainer::plain;
  Matcher matcher = Matcher::fixed;
  std::uint32_t threads = 0;  // at most this many (0: one per processor core)
  bool take_times = false;    // measure each phase
};

struct CreateRequest {
  InputSpec old_file;
  InputSpec new_file;
  OutputSpec patch;
  OutputRules rules;
};

struct CreateFiles {
  JobInput old_file;
  JobInput new_file;
  JobOutput patch;
};

// Seconds of wall time each phase took, when they were taken.
struct CreateTimes {
  BuildTimes build;  // its index includes what the build holds in memory first
  double verification = 0;
  double commit = 0;
};

struct CreateOutcome {
  BuildResult build;              // sizes, copy records, the threads the index pass used
  std::uint64_t stored_size = 0;  // bytes of the patch as saved (in its container)
  CreateTimes times;
  MemoryBlock block;  // the patch, for a memory output
};

CreateFiles create_open(const CreateRequest& request);

CreateOutcome create_run(CreateFiles& files, const CreateOptions& options, JobEvents& events);
CreateOutcome create_run(JobInput& old_file, JobInput& new_file, JobOutput& patch, const CreateOptions& options,
                         JobEvents& events);

}  // namespace quorvanta
