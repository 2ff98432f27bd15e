// The console seam and the conventions every part of the tool follows.
//
// All talk with the user goes through one `Console`: messages to standard
// error, pauses, one-character input, the hints and windows that serve a
// person at a terminal or a desktop, and the end of the process. The real
// console is used by the programs; tests install a fake one that records what
// was said and paused and turns the end of the process into an exception, so
// whole runs execute inside a test without sleeping or exiting.
//
// Messages are formats with at most one conversion: `%s` for `report` and
// `fatal`, `%d` for `report_int` ("%%" is a plain percent sign). A format is
// always one of the program's own constants, checked when the program is
// compiled (`MessageFormat`); outside text only ever arrives as the argument,
// and the argument of `%s` is shown through `display_name`, so a name from a
// patch, a script or the user can't reach the terminal as control bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace quorvanta {

// The format of a message, known when the program is compiled: a text that
// is computed at run time (a path, a message built from one) can't be a
// format, so no outside text is ever read for conversions. The check also
// refuses a conversion other than "%s", "%d" or "%%", more than one
// conversion, and the bare format "%s" (a message built whole goes through
// `report_text` / `fatal_text`, which show it as it is).
class MessageFormat {
 public:
  consteval MessageFormat(const char* text) : text_(text) {
    std::size_t conversions = 0;
    std::size_t length = 0;
    for (const char* at = text; *at != '\0'; ++at, ++length) {
      if (*at != '%') continue;
      ++at;
      ++length;
      if (*at == '%') continue;
      if (*at != 's' && *at != 'd') format_error("a message knows only the conversions %s, %d and %%");
      ++conversions;
    }
    if (conversions > 1) format_error("a message has at most one conversion");
    if (length == 2 && text[0] == '%' && text[1] == 's') format_error("a message built whole goes to report_text");
  }
  const char* text() const { return text_; }

 private:
  // Not constexpr: reaching it stops the compilation with the reason.
  static void format_error(const char* reason);
  const char* text_;
};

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
  // True when input comes from a script: a pipe or a file. Input that is
  // neither a terminal nor a script (/dev/null, as a desktop launcher or a
  // file manager gives) has nobody behind it; a person, if any, is at a
  // desktop and sees only windows. The default: whatever is not a terminal.
  virtual bool input_is_script() { return !input_is_terminal(); }
  // Writes a short hint for the person at a terminal about what the program
  // waits for. The default writes it as it is; a terminal shows it dim.
  virtual void hint(std::string_view text) { write(text); }
  // Shows `text` in a window of its own, for a person with no console to
  // read (see `input_is_script`). A `question` offers to try again or to
  // quit and returns false for quit; the others return true once closed.
  // The default shows nothing and returns true.
  enum class Window { information, error, question };
  virtual bool show_window(Window kind, std::string_view text);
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

// The message `format` with `display_name(text)` in place of its `%s` when
// `text` is given (none: the conversion expands to nothing).
std::string message_text(MessageFormat format, const char* text = nullptr);

// Writes message_text(format, text).
void report(MessageFormat format, const char* text = nullptr);
// Writes `format` with `number` in place of its `%d`.
void report_int(MessageFormat format, std::int32_t number);
// Writes a message built whole by the caller, exactly as it is: every name
// in it must already have gone through `display_name`.
void report_text(std::string_view message);
// Shows the build's progress percentage ("\r%d%%" on the plain console).
void report_progress(std::int32_t percent);
void pause_ms(unsigned milliseconds);
// Reads exactly one character and discards it; the rest of the line stays.
void wait_for_enter();

// Where a person (not a script) is on the other end of the console.
bool at_terminal();
bool at_desktop();

// The wait after the message that ends a run (`failed`: an error). From a
// script: one character, as `wait_for_enter`. At a terminal: a dim "press
// Enter to close" and the whole line typed, so no key press is left over.
// On a desktop: `message` in a window of its own (an error window for a
// failure), closed by the person.
void wait_to_close(std::string_view message, bool failed);

// Reads the rest of a line a person typed: up to its line feed, or to the
// end of input (Ctrl-D).
void consume_typed_line();

// The one way to stop on an error: the message, then the cleanup set by
// `console_at_end` (the front ends discard every output not yet committed,
// so the chosen paths keep what they held), the wait of `wait_to_close`,
// and the process ends with status 1.
[[noreturn]] void fatal(MessageFormat format, const char* text = nullptr);
// The same for a message built whole (an `Error`'s what()), shown as it is.
[[noreturn]] void fatal_text(std::string_view message);

// Ends a run the person gave up on a desktop, where there is no console
// window to close: the cleanup, then status 1.
[[noreturn]] void quit_process();

// Ends a run that completed: the cleanup, then status 0. Outputs must have
// been committed.
[[noreturn]] void finish_process();

// Sets what `fatal` and `finish_process` run before the process ends
// (nullptr: nothing).
void console_at_end(void (*cleanup)());

// Makes every failed allocation end the run with "Out of memory.\n".
void install_out_of_memory_handler();

}  // namespace quorvanta
