// The console seam and the conventions every part of the tool follows.
//
// All talk with the user goes through one `Console`: messages to standard
// error, pauses, one-character input and the end of the process. The real
// console is used by the programs; tests install a fake one that records what
// was said and paused and turns the end of the process into an exception, so
// whole runs execute inside a test without sleeping or exiting.
//
// Messages are printf-style formats with at most one conversion: `%s` for
// `report` and `fatal`, `%d` for `report_int`. Formats are always the
// program's own constants; outside text only ever arrives as the argument.
#pragma once

#include <cstdint>
#include <string_view>

namespace quorvanta {

class Console {
 public:
  virtual ~Console() = default;

  // Writes one message; it is out on the console before the call returns.
  virtual void write(std::string_view text) = 0;
  // Writes one progress percentage. The default writes "\r%d%%" through
  // `write`; a console may show progress its own way (or not at all).
  virtual void progress(std::int32_t percent);
  // Blocks for `milliseconds`.
  virtual void pause(unsigned milliseconds) = 0;
  // Reads one character of input; -1 at end of input.
  virtual int read_char() = 0;
  // True when input comes from a person at a terminal rather than a script.
  virtual bool input_is_terminal() = 0;
  // Ends the process with `status`. Never returns.
  [[noreturn]] virtual void end_process(int status) = 0;
};

// The console in use. Until `console_install` is called this is the real one
// (standard error, standard input, the platform's sleep).
Console& console();
// Makes `replacement` the console in use (nullptr: back to the real one) and
// returns the one it replaces.
Console* console_install(Console* replacement);

// The real console, for programs that wrap it.
Console& real_console();

// Writes `format`, with `text` in place of its `%s` when `text` is given.
void report(const char* format, const char* text = nullptr);
// Writes `format` with `number` in place of its `%d`.
void report_int(const char* format, std::int32_t number);
// Shows the build's progress percentage ("\r%d%%" on the plain console).
void report_progress(std::int32_t percent);
void pause_ms(unsigned milliseconds);
// Reads exactly one character and discards it; the rest of the line stays.
void wait_for_enter();

// The one way to stop on an error: the message, then the cleanup set by
// `console_at_end` (the front ends discard every output not yet committed,
// so the chosen paths keep what they held), one character is read, and the
// process ends with status 1.
[[noreturn]] void fatal(const char* format, const char* text = nullptr);

// Ends a run that completed: the cleanup, then status 0. Outputs must have
// been committed.
[[noreturn]] void finish_process();

// Sets what `fatal` and `finish_process` run before the process ends
// (nullptr: nothing).
void console_at_end(void (*cleanup)());

// Makes every failed allocation end the run with "Out of memory.\n".
void install_out_of_memory_handler();

}  // namespace quorvanta
