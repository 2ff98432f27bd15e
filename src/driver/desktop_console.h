// The console of a run started from a desktop launcher or a file manager:
// nobody reads standard error there (it may go to a log), so each message
// that ends or pauses the run is also shown in a window of its own, a job's
// progress too, and the pauses that let a reader follow the console are
// skipped, so the dialogs follow each other without a blank screen between
// them.
#pragma once

#include <cstdint>
#include <string_view>

#include "frontend/console.h"

namespace quorvanta {

// The windows a desktop console shows. At most one progress window is open
// at a time.
class DesktopWindows {
 public:
  virtual ~DesktopWindows() = default;
  // As Console::show_window; `progress` opens the progress window showing
  // `text` and returns at once.
  virtual bool show(Console::Window kind, std::string_view text) = 0;
  // The open progress window's percentage; nothing when none is open.
  virtual void progress(std::int32_t percent) = 0;
  // Closes the progress window, if one is open.
  virtual void close_progress() = 0;
};

class DesktopConsole final : public Console {
 public:
  // Writes, reads and ends through `inner`; shows windows in `windows`.
  DesktopConsole(Console& inner, DesktopWindows& windows) : inner_(inner), windows_(windows) {}

  void write(std::string_view text) override { inner_.write(text); }
  void progress(std::int32_t percent) override;
  void pause(unsigned) override {}
  int read_char() override { return inner_.read_char(); }
  bool input_is_terminal() override { return false; }
  bool input_is_script() override { return false; }
  void hint(std::string_view text) override { inner_.hint(text); }
  // Any other window closes the progress window first: the job it showed
  // has ended.
  bool show_window(Window kind, std::string_view text) override;
  // The progress window goes with the process.
  [[noreturn]] void end_process(int status) override;

 private:
  Console& inner_;
  DesktopWindows& windows_;
};

}  // namespace quorvanta
