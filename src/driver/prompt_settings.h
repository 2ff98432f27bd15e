// The six file prompts of the two flows: what each says, its chooser's title
// and kind, how the file is opened, what it proposes and how long it pauses
// after a failed open.
#pragma once

#include <optional>
#include <string>

#include "driver/file_prompt.h"

namespace quorvanta {

// Create mode, in the order they are asked. The first prompt of the run
// pauses 1000 ms after a failed open, every other prompt 2000 ms.
FilePrompt create_old_file_prompt();
FilePrompt create_new_file_prompt();
FilePrompt create_patch_file_prompt();  // proposes "Patch", no extension added

// Apply mode, in the order they are asked. The old-file and new-file prompts
// propose what the patch's trailer recorded (see
// `proposal_from_recorded_name`); nothing when that is absent.
FilePrompt apply_patch_file_prompt();
FilePrompt apply_old_file_prompt(std::optional<std::string> proposed_name);
FilePrompt apply_new_file_prompt(std::optional<std::string> proposed_name);

}  // namespace quorvanta
