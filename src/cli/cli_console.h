// The console of `quorvanta`: the engines' messages on standard error, no
// pauses and no waiting, and a progress bar where a person watches.
//
// - Messages go to standard error as the engines write them.
// - Progress is a one-line bar with the percentage, drawn only when
//   standard error is a terminal and the run is not quiet; a message that
//   follows the bar first clears its line.
// - Quiet (-q): messages are held back, and only the last one, the one that
//   says why the run failed, is shown, when the run ends with a failure.
// - Nothing is ever read: the wait for Enter at a failure returns at once,
//   and the process ends with the status it is given (0 done, 1 failed).
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "common/console.h"

namespace quorvanta {

class CliConsole final : public Console {
 public:
  using Sink = std::function<void(std::string_view)>;

  // `terminal`: standard error is a terminal. `sink` receives everything
  // shown (standard error by default).
  CliConsole(bool quiet, bool terminal, Sink sink = {});

  void write(std::string_view text) override;
  void progress(std::int32_t percent) override;
  void pause(unsigned) override {}
  int read_char() override { return -1; }
  bool input_is_terminal() override { return false; }
  [[noreturn]] void end_process(int status) override;

  // While hushed the console holds messages back as in a quiet run: for
  // work whose chatter means nothing to the user (reading back the patch
  // just made), though its failure must still be told.
  void set_hushed(bool hushed);

  // What end_process shows before the process ends: the held-back failure
  // message of a quiet run, or the line end after a bar still on screen.
  void finish(int status);

 private:
  void clear_bar();

  bool holding() const { return quiet_ || hushed_; }

  bool quiet_;
  bool hushed_ = false;
  bool show_bar_;
  bool bar_shown_ = false;
  std::string held_;  // quiet or hushed: the last message
  Sink sink_;
};

// The bar for `percent` (0 to 100) as drawn after a carriage return.
std::string cli_progress_bar(std::int32_t percent);

}  // namespace quorvanta
