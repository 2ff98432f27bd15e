/*
 * Builds the settings of each file prompt as plain values; nothing is asked or opened here. The
 * apply flow's last two prompts take their proposed name from the caller, while the others have
 * theirs fixed or have none.
 */
#include "driver/prompt_settings.h"

#include <utility>

namespace quorvanta {

// The values are matched to the fields of FilePrompt by position, here and below. The first two
// are both texts, so swapping them would still compile.
FilePrompt create_old_file_prompt() {
  return {"Select the Original Version of the file...\n",
          "Select Original-version File",
          ChooserKind::open,
          OpenMode::read,
          std::nullopt,
          1000};
}

FilePrompt create_new_file_prompt() {
  return {"Select the New version of the file...\n",
          "Select New-version File",
          ChooserKind::open,
          OpenMode::read,
          std::nullopt,
          2000};
}

FilePrompt create_patch_file_prompt() {
  return {"Select the 'patch' file to be created...\n",
          "Select Patch File to Create",
          ChooserKind::save,
          OpenMode::write,
          "Patch",
          2000};
}

FilePrompt apply_patch_file_prompt() {
  return {"Select the Patch file to be applied..\n",
          "Select Patch File",
          ChooserKind::open,
          OpenMode::read,
          std::nullopt,
          2000};
}

// The name is taken by value and moved on; an empty optional passes through as no proposal.
FilePrompt apply_old_file_prompt(std::optional<std::string> proposed_name) {
  return {"Select the Original-Version file from which this patch was created...\n",
          "Select Original-version File",
          ChooserKind::open,
          OpenMode::read,
          std::move(proposed_name),
          2000};
}

FilePrompt apply_new_file_prompt(std::optional<std::string> proposed_name) {
  return {"Select the New-version File to Create...\n",
          "Select New-version File",
          ChooserKind::save,
          OpenMode::write,
          std::move(proposed_name),
          2000};
}

}  // namespace quorvanta
