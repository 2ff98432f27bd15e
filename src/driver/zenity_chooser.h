// The graphical chooser on Linux desktops: zenity's file selection dialog,
// and zenity's message windows for a desktop without a console.
#pragma once

#include <string>
#include <string_view>
#include <vector>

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
};

// True when the dialog can be shown to a person: standard input is not a
// script (a script gets the line chooser), a display is there (DISPLAY or
// WAYLAND_DISPLAY set) and zenity is on PATH.
bool zenity_chooser_usable();

// Runs zenity (`arguments` starts with its name) with no input and its
// chatter on standard error dropped; true with what it printed when it
// exited with status 0.
bool zenity_run(const std::vector<std::string>& arguments, std::string& output);

// zenity's message window of `kind` titled "Quorvanta", showing `text` as
// plain text (never as markup). True when it was closed with OK (for a
// question: "Try again"); false for "Quit", a closed window or no zenity.
bool zenity_window(Console::Window kind, std::string_view text);

}  // namespace quorvanta
