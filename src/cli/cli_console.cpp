/*
 * Draws a progress bar over itself on one line and keeps messages from running into it. Drawing
 * sets bar_shown_, and a message or the end of the process first goes through clear_bar, which
 * blanks the line only while that flag is set.
 */
#include "cli/cli_console.h"

#include <cstdlib>
#include <utility>

#include "platform/platform.h"

namespace quorvanta {
namespace {

constexpr std::int32_t kBarWidth = 40;

}  // namespace

std::string cli_progress_bar(std::int32_t percent) {
  if (percent < 0) percent = 0;
  if (percent > 100) percent = 100;
  // Division rounds down, so 99 percent fills 39 of the 40 cells and only 100 fills them all.
  std::int32_t filled = percent * kBarWidth / 100;
  std::string bar = "[";
  bar.append(static_cast<std::size_t>(filled), '#');
  bar.append(static_cast<std::size_t>(kBarWidth - filled), ' ');
  bar += "] ";
  std::string number = std::to_string(percent);
  bar.append(3 - number.size(), ' ');
  bar += number;
  bar += '%';
  return bar;
}

CliConsole::CliConsole(CliVerbosity verbosity, bool terminal, Sink sink)
    : verbosity_(verbosity), terminal_(terminal), sink_(std::move(sink)) {
  if (!sink_) sink_ = [](std::string_view text) { platform::stderr_write(text.data(), text.size()); };
}

void CliConsole::write(std::string_view text) {
  clear_bar();
  sink_(text);
}

void CliConsole::progress(std::int32_t percent) {
  if (!terminal_ || quiet()) return;
  std::string line(1, '\r');
  line += cli_progress_bar(percent);
  sink_(line);
  bar_shown_ = true;
}

void CliConsole::clear_bar() {
  if (!bar_shown_) return;
  // Spaces rather than an escape sequence: every console understands them.
  std::string blank(cli_progress_bar(0).size() + 2, ' ');
  // The bar always has 47 characters, so 47 blanks between two carriage returns cover it and bring
  // the cursor back.
  blank.front() = '\r';
  blank.back() = '\r';
  sink_(blank);
  bar_shown_ = false;
}

void CliConsole::finish(int) { clear_bar(); }

void CliConsole::end_process(int status) {
  finish(status);
  std::exit(status);
}

}  // namespace quorvanta
