// The two interactive flows. Neither returns: each ends the process through
// `finish_process` after a completed job or through `fatal`.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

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

// What the window that ends a completed run on a desktop says: the flow's
// closing message `done`, then the file written at `path` and its size
// ("\"Patch\" was written: 1,234 bytes."), as the console's lines that
// named them are not seen there.
std::string completion_text(std::string_view done, const std::string& path, std::uint64_t size);

// The whole program: mode from `program_name`, banner, pause, flow.
[[noreturn]] void run_program(const char* program_name, FileChooser& chooser);

}  // namespace quorvanta
