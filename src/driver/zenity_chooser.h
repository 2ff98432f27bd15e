// The graphical chooser on Linux desktops: zenity's file selection dialog.
#pragma once

#include "driver/file_chooser.h"

namespace quorvanta {

// Shows zenity's dialog titled with the prompt's title, starting in the
// current folder with the proposed name filled in (`--save` for the save
// chooser). zenity is started without a shell, its arguments passed as they
// are, so no name can change what is run. Chosen: zenity exits with status 0
// and prints the path. Anything else (Cancel, a closed dialog, a display
// that can't be opened, no zenity, a path too long) is a cancel.
class ZenityChooser final : public FileChooser {
 public:
  bool choose_open(std::string& path, const std::string& title) override;
  bool choose_save(std::string& path, const std::string& title) override;
};

// True when the dialog can be shown to the person at this console: standard
// input is a terminal (a script gets the line chooser), a display is there
// (DISPLAY or WAYLAND_DISPLAY set) and zenity is on PATH.
bool zenity_chooser_usable();

}  // namespace quorvanta
