// The two interactive flows. Neither returns: each ends the process through
// `finish_process` after a completed job or through `fatal`.
#pragma once

#include <memory>
#include <string>

#include "jobs/apply_job.h"
#include "jobs/job_input.h"
#include "jobs/job_output.h"

namespace quorvanta {

class FileChooser;

// The state of one interactive run: the three cleaned paths, the files the
// prompts opened, and in apply mode the patch with what its trailer records.
struct PatchJob {
  std::string patch_path;
  std::string old_path;
  std::string new_path;
  JobInput old_file;       // read in both modes
  JobInput new_input;      // create mode
  PatchInput patch_input;  // apply mode: the patch, its container and its trailer
  JobOutput output;        // create mode: the patch; apply mode: the new file
};

// Runs the mode's flow after its banner. `chooser` picks every file. The
// job's failure ends the run through `fatal` with the tool's message for it
// (failure_text.h).
[[noreturn]] void run_create_mode(PatchJob& job, FileChooser& chooser);
[[noreturn]] void run_apply_mode(PatchJob& job, FileChooser& chooser);

// The whole program: mode from `program_name`, banner, pause, flow.
[[noreturn]] void run_program(const char* program_name, FileChooser& chooser);

}  // namespace quorvanta
