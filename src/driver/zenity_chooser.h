// The graphical chooser on Linux desktops: zenity's file selection dialog,
// and zenity's message windows for a desktop without a console.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "driver/desktop_console.h"
#include "driver/file_chooser.h"
#include "frontend/console.h"

namespace quorvanta {

// Shows zenity's dialog titled with the prompt's title, starting in the
// current folder with the proposed name filled in (`--save` for the save
// chooser, which asks before an existing file is replaced). zenity is started
// without a shell, its arguments passed as they are, so no name can change
// what is run. Chosen: zenity exits with status 0 and prints the path.
// Anything else (Cancel, a closed dialog, a display that can't be opened, no
// zenity, a path too long) is a cancel.
class ZenityChooser final : public FileChooser {
 public:
  bool choose_open(std::string& path, const std::string& title) override;
  bool choose_save(std::string& path, const std::string& title) override;
  bool shows_window() const override { return true; }
  bool confirms_replacing() const override { return true; }
};

// True when the dialog can be shown to a person: standard input is not a
// script (a script gets the line chooser), a display is there (DISPLAY or
// WAYLAND_DISPLAY set) and zenity is on PATH.
bool zenity_chooser_usable();

// Runs zenity (`arguments` starts with its name) with no input and its
// chatter on standard error dropped; true with what it printed when it
// exited with status 0.
bool zenity_run(const std::vector<std::string>& arguments, std::string& output);

// zenity's windows for a desktop without a console. A message window of
// `kind` is titled "Quorvanta" and shows its text as plain text (never as
// markup); it is true when closed with OK (for a question: "Try again", for
// replace: "Replace"), false for "Quit", "Choose another", a closed window
// or no zenity. The progress window shows its text as it is too, has no
// Cancel button, and is closed by the next window, by close_progress or
// with the process. No window outlives the run, even a run that is killed.
class ZenityWindows final : public DesktopWindows {
 public:
  ZenityWindows() = default;
  ~ZenityWindows() override;
  ZenityWindows(const ZenityWindows&) = delete;
  ZenityWindows& operator=(const ZenityWindows&) = delete;

  bool show(Console::Window kind, std::string_view text) override;
  void progress(std::int32_t percent) override;
  void close_progress() override;

 private:
  void open_progress(std::string_view text);

  int progress_child_ = -1;  // its pid
  int progress_input_ = -1;  // what it reads the percentages from
  std::int32_t shown_percent_ = -1;
};

}  // namespace quorvanta
