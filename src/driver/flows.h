// The two interactive flows. Neither returns: each ends the process through
// `finish_process` after a completed job or through `fatal`.
#pragma once

#include "common/patch_job.h"

namespace quorvanta {

class FileChooser;

// Runs the mode's flow after its banner. `chooser` picks every file.
[[noreturn]] void run_create_mode(PatchJob& job, FileChooser& chooser);
[[noreturn]] void run_apply_mode(PatchJob& job, FileChooser& chooser);

// The whole program: mode from `program_name`, banner, pause, flow.
[[noreturn]] void run_program(const char* program_name, FileChooser& chooser);

}  // namespace quorvanta
