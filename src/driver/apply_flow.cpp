// Apply mode: the patch file, its trailer, the old file and the new file,
// then the replay.
#include <algorithm>
#include <cstdint>
#include <string>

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

// On a desktop nobody sees the trailer's lines on the console: the chooser
// that asks for a file says what the patch recorded for it.
FilePrompt naming_recorded(FilePrompt prompt, const char* recorded_as, const std::string& name) {
  if (at_desktop() && !name.empty())
    prompt.title += std::string(" (") + recorded_as + " \"" + display_name(name) + "\")";
  return prompt;
}

// The rebuild's progress, for a desktop's progress window; elsewhere the
// apply says nothing while it writes.
class ApplyProgress final : public JobEvents {
 public:
  bool follows_writing() const override { return at_desktop(); }
  void writing(std::uint64_t written, std::uint64_t total) override {
    // 100 would close the window before the new file is saved.
    if (total != 0) report_progress(static_cast<std::int32_t>(std::min<std::uint64_t>(99, written * 100 / total)));
  }
};

}  // namespace

void run_apply_mode(PatchJob& job, FileChooser& chooser) {
  std::uint64_t size = 0;
  try {
    // A patch in a container is read as the plain patch it holds.
    job.patch_input = patch_open(prompt_for_file(apply_patch_file_prompt(), job.patch_path, chooser).input);
    job.patch_input.trailer = show_trailer(job.patch_input);
    report("patching from: %s\n", display_name(job.patch_path).c_str());
    pause_ms(500);

    const Trailer& trailer = job.patch_input.trailer;
    job.old_file = prompt_for_file(naming_recorded(apply_old_file_prompt(proposal_from_recorded_name(trailer.old_name)),
                                                   "the patch was made from", trailer.old_name),
                                   job.old_path, chooser)
                       .input;
    report("based from: %s.\n", display_name(job.old_path).c_str());
    pause_ms(500);

    // The new file is written beside its chosen path and replaces it only
    // once complete: choosing the old file's own path updates it in place
    // safely. A person is asked first, by name: a new file given as the
    // original would otherwise be replaced by a wrong rebuild of itself.
    job.output = prompt_for_file(naming_recorded(apply_new_file_prompt(proposal_from_recorded_name(trailer.new_name)),
                                                 "the patch makes", trailer.new_name),
                                 job.new_path, chooser, {{&job.old_path, "the original file"}})
                     .output;
    report("saving to: %s.\n", display_name(job.new_path).c_str());

    report_work("Writing \"" + display_name(job.new_path) + "\"...");
    ApplyProgress progress;
    size = apply_run(job.old_file, job.patch_input, job.output, progress).new_size;
  } catch (const Error& error) {
    fatal_text(failure_text(error));
  }
  report(kPatched);
  wait_to_close(completion_text(kPatched, job.new_path, size), false);
  finish_process();
}

}  // namespace quorvanta
