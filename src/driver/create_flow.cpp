// Create mode: the old file, the new file and the patch file, then the build.
#include "builder/patch_emitter.h"
#include "common/console.h"
#include "driver/file_prompt.h"
#include "driver/flows.h"
#include "driver/prompt_settings.h"

namespace quorvanta {
namespace {

constexpr const char* kCreated = "\nPatch Creation Complete\n";

}  // namespace

void run_create_mode(PatchJob& job, FileChooser& chooser) {
  job.old_file = prompt_for_file(create_old_file_prompt(), job.old_path, chooser);
  job.old_name = job.old_path;
  report("base file: %s\n", printable(job.old_path).c_str());
  pause_ms(500);

  job.new_file = prompt_for_file(create_new_file_prompt(), job.new_path, chooser);
  job.new_name = job.new_path;
  report("new file: %s\n", printable(job.new_path).c_str());
  pause_ms(500);

  // The patch is written beside its chosen path and put there only once it
  // is complete, so choosing one of the two inputs here loses nothing.
  job.patch_file = prompt_for_file(create_patch_file_prompt(), job.patch_path, chooser);
  report("patch file: %s\n", printable(job.patch_path).c_str());

  build_patch(job);
  report(kCreated);
  wait_to_close(kCreated, false);
  finish_process();
}

}  // namespace quorvanta
