// Create mode: the old file, the new file and the patch file, then the build.
#include "builder/patch_emitter.h"
#include "common/console.h"
#include "common/display_name.h"
#include "common/error.h"
#include "driver/console_build_events.h"
#include "driver/file_prompt.h"
#include "driver/flows.h"
#include "driver/prompt_settings.h"

namespace quorvanta {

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
    patch_build(*job.old_file, *job.new_input, job.old_path, job.new_path, *job.output, events);
    // Closed before the commit: on Windows an open file can't be replaced,
    // and the user may have chosen an input as the patch path.
    job.old_file.reset();
    job.new_input.reset();
    job.output->commit();
  } catch (const Error& error) {
    fatal_text(error.what());
  }
  report("\nPatch Creation Complete\n");
  wait_for_enter();
  finish_process();
}

}  // namespace quorvanta
