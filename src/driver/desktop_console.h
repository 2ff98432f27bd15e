// The console of a run started from a desktop launcher or a file manager:
// nobody reads standard error there (it may go to a log), so each message
// that ends or pauses the run is also shown in a window of its own, and the
// pauses that let a reader follow the console are skipped, so the dialogs
// follow each other without a blank screen between them.
#pragma once

#include "frontend/console.h"

namespace quorvanta {

class DesktopConsole final : public Console {
 public:
  using ShowWindow = bool (*)(Window kind, std::string_view text);
  // Writes, reads and ends through `inner`; shows windows with `show`.
  DesktopConsole(Console& inner, ShowWindow show) : inner_(inner), show_(show) {}

  void write(std::string_view text) override { inner_.write(text); }
  void progress(std::int32_t percent) override { inner_.progress(percent); }
  void pause(unsigned) override {}
  int read_char() override { return inner_.read_char(); }
  bool input_is_terminal() override { return false; }
  bool input_is_script() override { return false; }
  void hint(std::string_view text) override { inner_.hint(text); }
  bool show_window(Window kind, std::string_view text) override { return show_(kind, text); }
  [[noreturn]] void end_process(int status) override;

 private:
  Console& inner_;
  ShowWindow show_;
};

}  // namespace quorvanta
