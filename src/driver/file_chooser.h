// Picking a file: the platform's chooser behind one small interface.
#pragma once

#include <string>

namespace quorvanta {

class FileChooser {
 public:
  virtual ~FileChooser() = default;
  // Shows a chooser for a file to open (`choose_open`) or to save
  // (`choose_save`). `path` holds the proposed name (maybe empty) on entry
  // and, when the result is true (chosen), the chosen path of at most 1023
  // bytes. On false (cancelled, or the chooser failed) `path` is unchanged.
  virtual bool choose_open(std::string& path, const std::string& title) = 0;
  virtual bool choose_save(std::string& path, const std::string& title) = 0;
  // True for a chooser that opens a window of its own, whose title says
  // what is wanted: the prompt then opens it without the pause that lets a
  // person read the console first.
  virtual bool shows_window() const { return false; }
  // True for a chooser whose save dialog itself asks before an existing
  // file is chosen, so the prompt need not ask again.
  virtual bool confirms_replacing() const { return false; }
};

// The chooser this platform offers a person at this console. On a Linux
// desktop with no console (standard input neither a terminal nor a script,
// a display and zenity there) that is zenity's dialog, and the console is
// set up to show the messages that end or pause the run in zenity's windows
// and to skip the pauses meant for a reader of the console.
FileChooser& platform_chooser();

}  // namespace quorvanta
