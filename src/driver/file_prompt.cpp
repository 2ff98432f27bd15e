#include "driver/file_prompt.h"

#include <utility>

#include "common/error.h"
#include "common/limits.h"
#include "driver/file_chooser.h"
#include "frontend/console.h"
#include "frontend/display_name.h"
#include "platform/platform.h"

namespace quorvanta {
namespace {

constexpr const char* kCancelled = "Hit Enter to try again, or close window to exit\n";
constexpr const char* kTryAgain = "  Try again...\n";
// What a person at a terminal or a desktop is told instead.
constexpr const char* kCancelledHint = "press Enter to try again, or Ctrl-C to quit";
constexpr const char* kCancelledQuestion = "No file was chosen.\n\nTry again?";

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

// The chosen file opened, or why not.
OpenedFile open_chosen(const std::string& path, OpenMode mode, ErrorDetail& refusal) {
  OpenedFile file;
  try {
    if (mode == OpenMode::read) file.input = input_open(InputSpec::file(path));
    else file.output = output_open(OutputSpec::file(path));
  } catch (const Error& error) {
    refusal = error.detail();
  }
  return file;
}

// Why `path` could not be opened, in a few words; empty when unknown.
std::string open_failure_reason(const std::string& path, OpenMode mode) {
  if (path.empty()) return "no name given";
  if (path.find('\0') != std::string::npos) return "the name holds a NUL byte";
  switch (platform::open_problem(path, mode == OpenMode::write)) {
    case platform::OpenProblem::missing: return "no such file";
    case platform::OpenProblem::missing_folder: return "no such folder";
    case platform::OpenProblem::folder: return "it is a folder";
    case platform::OpenProblem::not_a_file: return "not a regular file";
    case platform::OpenProblem::no_permission: return "permission denied";
    case platform::OpenProblem::unknown: break;
  }
  return {};
}

// What is said when a chosen path did not open, without "Try again". A
// device, FIFO or socket is never read or replaced, and a link loop never
// followed: said by name, as the user may not know what the path is. For
// anything else a script is told the plain failure, as it always was, and
// a person why.
std::string open_failure_message(const std::string& path, OpenMode mode, ErrorDetail refusal) {
  switch (refusal) {
    case ErrorDetail::input_not_regular:
    case ErrorDetail::output_not_regular:
      return "Sorry, \"" + display_name(path) + "\" is not a regular file (it is a device, a pipe or a socket).";
    case ErrorDetail::input_link_loop:
    case ErrorDetail::output_link_loop:
      return "Sorry, \"" + display_name(path) + "\" is a symbolic link that loops or goes through too many links.";
    default: break;
  }
  std::string reason = at_terminal() || at_desktop() ? open_failure_reason(path, mode) : "";
  return reason.empty() ? "Sorry, can't open that file." : "Sorry, can't open that file (" + reason + ").";
}

// After a cancel: the person tries again, or on a desktop may quit.
void after_cancel() {
  if (at_terminal()) {
#ifdef _WIN32
    // A console window: closing it is the way out, as the message says.
    report(kCancelled);
#else
    // Ctrl-D is a cancel at a terminal, so there the way out is Ctrl-C.
    console().hint(kCancelledHint);
#endif
    consume_typed_line();
    return;
  }
  report(kCancelled);
  if (at_desktop() && !console().show_window(Console::Window::question, kCancelledQuestion)) quit_process();
  wait_for_enter();
}

void after_failed_open(const FilePrompt& prompt, const std::string& path, ErrorDetail refusal) {
  std::string message = open_failure_message(path, prompt.open_mode, refusal);
  report_text(message + kTryAgain);
  if (at_desktop()) console().show_window(Console::Window::error, message);
  pause_ms(prompt.retry_pause_ms);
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
  if (!chooser.shows_window()) pause_ms(2000);
  for (;;) {
    if (prompt.proposed_name && prompt.proposed_name->size() <= kMaxPathLength) path = *prompt.proposed_name;
    bool chosen = prompt.chooser == ChooserKind::open ? choose_open_file(chooser, path, prompt.title)
                                                      : choose_save_file(chooser, path, prompt.title);
    if (!chosen) {
      after_cancel();
      continue;
    }
    clean_path(path);
    ErrorDetail refusal = ErrorDetail::none;
    OpenedFile file = open_chosen(path, prompt.open_mode, refusal);
    if (file.is_open()) return file;
    after_failed_open(prompt, path, refusal);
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
