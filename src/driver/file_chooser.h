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
};

// The chooser this platform offers a person at this console.
FileChooser& platform_chooser();

}  // namespace quorvanta
