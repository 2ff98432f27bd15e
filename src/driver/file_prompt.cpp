#include "driver/file_prompt.h"

#include <utility>

#include "common/console.h"
#include "common/limits.h"
#include "driver/file_chooser.h"
#include "platform/platform.h"

namespace quorvanta {
namespace {

constexpr const char* kCancelled = "Hit Enter to try again, or close window to exit\n";
constexpr const char* kCantOpen = "Sorry, can't open that file.  Try again...\n";
constexpr const char* kNotRegular =
    "Sorry, \"%s\" is not a regular file (it is a device, a pipe or a socket).  Try again...\n";
constexpr const char* kLinkLoop =
    "Sorry, \"%s\" is a symbolic link that loops or goes through too many links.  Try again...\n";

// Every chooser goes through here, so a chooser that breaks its promise
// (changes the path on a cancel, returns more than a path field holds) can't
// break the prompt's.
bool choose_checked(bool (FileChooser::*choose)(std::string&, const std::string&), FileChooser& chooser,
                    std::string& path, const std::string& title) {
  std::string chosen = path;
  if (!(chooser.*choose)(chosen, title) || chosen.size() > kMaxPathLength) return false;
  path = std::move(chosen);
  return true;
}

OpenedFile open_chosen(const std::string& path, OpenMode mode) {
  OpenedFile file;
  if (mode == OpenMode::read) file.input = FileSource::open(path);
  else file.output = OutputFile::create(path);
  return file;
}

// Why a chosen path did not open. A device, FIFO or socket is never read or
// replaced, and a link loop never followed: said by name, as the user may
// not know what the path is. Anything else (missing, no access, a folder)
// is the plain failure to open.
void report_open_failure(const std::string& path) {
  switch (platform::path_kind(path)) {
    case platform::PathKind::special: report(kNotRegular, path.c_str()); break;
    case platform::PathKind::link_loop: report(kLinkLoop, path.c_str()); break;
    default: report(kCantOpen); break;
  }
}

}  // namespace

void clean_path(std::string& path) {
  if (!path.empty() && path.front() == '"') path.erase(0, 1);
  std::size_t end = path.find_first_of("\r\n\"");
  if (end != std::string::npos) path.resize(end);
}

bool choose_open_file(FileChooser& chooser, std::string& path, const std::string& title) {
  return choose_checked(&FileChooser::choose_open, chooser, path, title);
}

bool choose_save_file(FileChooser& chooser, std::string& path, const std::string& title) {
  return choose_checked(&FileChooser::choose_save, chooser, path, title);
}

OpenedFile prompt_for_file(const FilePrompt& prompt, std::string& path, FileChooser& chooser) {
  report_text(prompt.message);
  pause_ms(2000);
  for (;;) {
    if (prompt.proposed_name && prompt.proposed_name->size() <= kMaxPathLength) path = *prompt.proposed_name;
    bool chosen = prompt.chooser == ChooserKind::open ? choose_open_file(chooser, path, prompt.title)
                                                      : choose_save_file(chooser, path, prompt.title);
    if (!chosen) {
      report(kCancelled);
      wait_for_enter();
      continue;
    }
    clean_path(path);
    OpenedFile file = open_chosen(path, prompt.open_mode);
    if (file.is_open()) return file;
    report_open_failure(path);
    pause_ms(prompt.retry_pause_ms);
  }
}

std::optional<std::string> proposal_from_recorded_name(const std::string& recorded) {
  if (recorded.size() > kMaxPathLength) return std::nullopt;
  std::size_t cut = recorded.find_last_of("/\\");
  std::string name = cut == std::string::npos ? recorded : recorded.substr(cut + 1);
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  return name;
}

}  // namespace quorvanta
