// Apply mode: the patch file, its trailer, the old file and the new file,
// then the replay.
#include "common/console.h"
#include "driver/file_prompt.h"
#include "driver/flows.h"
#include "driver/prompt_settings.h"
#include "patchfile/patch_applier.h"
#include "patchfile/trailer_reader.h"

namespace quorvanta {
namespace {

constexpr const char* kPatched = "\nPatching complete.\n";

}  // namespace

void run_apply_mode(PatchJob& job, FileChooser& chooser) {
  job.patch_file = prompt_for_file(apply_patch_file_prompt(), job.patch_path, chooser);
  read_trailer(job);
  report("patching from: %s\n", printable(job.patch_path).c_str());
  pause_ms(500);

  job.old_file =
      prompt_for_file(apply_old_file_prompt(proposal_from_recorded_name(job.old_name)), job.old_path, chooser);
  report("based from: %s.\n", printable(job.old_path).c_str());
  pause_ms(500);

  // The new file is written beside its chosen path and replaces it only once
  // complete: choosing the old file's own path updates it in place safely.
  job.new_file =
      prompt_for_file(apply_new_file_prompt(proposal_from_recorded_name(job.new_name)), job.new_path, chooser);
  report("saving to: %s.\n", printable(job.new_path).c_str());

  apply_patch(job);
  report(kPatched);
  wait_to_close(kPatched, false);
  finish_process();
}

}  // namespace quorvanta
