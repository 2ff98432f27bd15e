// Create mode: the old file, the new file and the patch file, then the build.
#include "common/error.h"
#include "driver/console_build_events.h"
#include "driver/failure_text.h"
#include "driver/file_prompt.h"
#include "driver/flows.h"
#include "driver/prompt_settings.h"
#include "frontend/console.h"
#include "frontend/display_name.h"
#include "jobs/create_job.h"

namespace quorvanta {
namespace {

constexpr const char* kCreated = "\nPatch Creation Complete\n";

// The tool's patch: the bare layout, no check before saving, and no patch
// at all for files with nothing in common.
CreateOptions interactive_create() {
  CreateOptions options;
  options.checksum = false;
  options.verify = false;
  options.refuse_unrelated = true;
  return options;
}

}  // namespace

void run_create_mode(PatchJob& job, FileChooser& chooser) {
  job.old_file = prompt_for_file(create_old_file_prompt(), job.old_path, chooser).input;
  report("base file: %s\n", display_name(job.old_path).c_str());
  pause_ms(500);

  job.new_input = prompt_for_file(create_new_file_prompt(), job.new_path, chooser).input;
  report("new file: %s\n", display_name(job.new_path).c_str());
  pause_ms(500);

  // The patch is written beside its chosen path and put there only once it
  // is complete, so choosing one of the two inputs here loses nothing.
  job.output = prompt_for_file(create_patch_file_prompt(), job.patch_path, chooser).output;
  report("patch file: %s\n", display_name(job.patch_path).c_str());

  try {
    ConsoleBuildEvents events;
    create_run(job.old_file, job.new_input, job.output, interactive_create(), events);
  } catch (const Error& error) {
    fatal_text(failure_text(error));
  }
  report(kCreated);
  wait_to_close(kCreated, false);
  finish_process();
}

}  // namespace quorvanta
