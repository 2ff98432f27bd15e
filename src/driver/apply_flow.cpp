// Apply mode: the patch file, its trailer, the old file and the new file,
// then the replay.
#include "common/error.h"
#include "driver/failure_text.h"
#include "driver/file_prompt.h"
#include "driver/flows.h"
#include "driver/prompt_settings.h"
#include "driver/trailer_lines.h"
#include "frontend/console.h"
#include "frontend/display_name.h"
#include "jobs/apply_job.h"

namespace quorvanta {
namespace {

constexpr const char* kPatched = "\nPatching complete.\n";

}  // namespace

void run_apply_mode(PatchJob& job, FileChooser& chooser) {
  try {
    // A patch in a container is read as the plain patch it holds.
    job.patch_input = patch_open(prompt_for_file(apply_patch_file_prompt(), job.patch_path, chooser).input);
    job.patch_input.trailer = show_trailer(job.patch_input);
    report("patching from: %s\n", display_name(job.patch_path).c_str());
    pause_ms(500);

    const Trailer& trailer = job.patch_input.trailer;
    job.old_file =
        prompt_for_file(apply_old_file_prompt(proposal_from_recorded_name(trailer.old_name)), job.old_path, chooser)
            .input;
    report("based from: %s.\n", display_name(job.old_path).c_str());
    pause_ms(500);

    // The new file is written beside its chosen path and replaces it only
    // once complete: choosing the old file's own path updates it in place
    // safely.
    job.output =
        prompt_for_file(apply_new_file_prompt(proposal_from_recorded_name(trailer.new_name)), job.new_path, chooser)
            .output;
    report("saving to: %s.\n", display_name(job.new_path).c_str());

    JobEvents quiet;
    apply_run(job.old_file, job.patch_input, job.output, quiet);
  } catch (const Error& error) {
    fatal_text(failure_text(error));
  }
  report(kPatched);
  wait_to_close(kPatched, false);
  finish_process();
}

}  // namespace quorvanta
