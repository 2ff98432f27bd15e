// The console of `quorvanta`: messages on standard error, no pauses and no
// waiting, and a progress bar where a person watches.
//
// - Errors are always shown; `quorvanta` writes them in its own form.
// - Progress is a one-line bar with the percentage, drawn only when
//   standard error is a terminal and the run is not quiet; a message that
//   follows the bar first clears its line.
// - What else a run says depends on how it was asked (-q, -v) and where
//   standard error goes: `summaries()` and `verbose()` tell the commands.
// - Nothing is ever read: the wait for Enter at a failure returns at once,
//   and the process ends with the status it is given (0 done, 1 failed).
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "cli/cli_options.h"
#include "frontend/console.h"

namespace quorvanta {

class CliConsole final : public Console {
 public:
  using Sink = std::function<void(std::string_view)>;

  // `terminal`: standard error is a terminal. `sink` receives everything
  // shown (standard error by default).
  CliConsole(CliVerbosity verbosity, bool terminal, Sink sink = {});

  void write(std::string_view text) override;
  void progress(std::int32_t percent) override;
  void pause(unsigned) override {}
  int read_char() override { return -1; }
  bool input_is_terminal() override { return false; }
  [[noreturn]] void end_process(int status) override;

  // -q: nothing but errors.
  bool quiet() const { return verbosity_ == CliVerbosity::quiet; }
  // -v: the steps and the names of the files, wherever standard error goes.
  bool verbose() const { return verbosity_ == CliVerbosity::verbose; }
  // The one-line summary of a run that worked: with -v, or on a terminal
  // unless -q. A script that reads standard error sees nothing on success.
  bool summaries() const { return verbose() || (terminal_ && !quiet()); }

  // Takes the bar off the screen (the work it showed is over).
  void end_progress() { clear_bar(); }

  // What end_process does before the process ends: the line end after a
  // bar still on screen.
  void finish(int status);

 private:
  void clear_bar();

  CliVerbosity verbosity_;
  bool terminal_;
  bool bar_shown_ = false;
  Sink sink_;
};

// The bar for `percent` (0 to 100) as drawn after a carriage return.
std::string cli_progress_bar(std::int32_t percent);

}  // namespace quorvanta
