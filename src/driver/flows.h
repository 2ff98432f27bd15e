// The two interactive flows. Neither returns: each ends the process through
// `finish_process` after a completed job or through `fatal`.
#pragma once

#include <memory>
#include <string>

#include "common/file_source.h"
#include "common/output_file.h"
#include "patchfile/trailer_reader.h"

namespace quorvanta {

class FileChooser;

// The state of one interactive run: the three cleaned paths, the files the
// prompts opened, and in apply mode what the patch's trailer records.
struct PatchJob {
  std::string patch_path;
  std::string old_path;
  std::string new_path;
  std::unique_ptr<FileSource> old_file;     // read in both modes
  std::unique_ptr<FileSource> new_input;    // create mode
  std::unique_ptr<ByteSource> patch_input;  // apply mode: as chosen, or its content when it is gzip
  std::unique_ptr<OutputFile> output;       // create mode: the patch; apply mode: the new file
  Trailer trailer;                          // apply mode
};

// Runs the mode's flow after its banner. `chooser` picks every file. An
// engine's failure ends the run through `fatal` with its message.
[[noreturn]] void run_create_mode(PatchJob& job, FileChooser& chooser);
[[noreturn]] void run_apply_mode(PatchJob& job, FileChooser& chooser);

// The whole program: mode from `program_name`, banner, pause, flow.
[[noreturn]] void run_program(const char* program_name, FileChooser& chooser);

}  // namespace quorvanta
