#include "frontend/console.h"

#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>

#include "frontend/display_name.h"
#include "platform/platform.h"

namespace quorvanta {
namespace {

class RealConsole final : public Console {
 public:
  void write(std::string_view text) override { platform::stderr_write(text.data(), text.size()); }
  void pause(unsigned milliseconds) override { platform::sleep_ms(milliseconds); }
  int read_char() override { return platform::stdin_read_byte(); }
  bool input_is_terminal() override { return platform::stdin_is_terminal(); }
  bool input_is_script() override { return platform::stdin_is_script(); }
  void hint(std::string_view text) override {
    // Dim only where the escape is understood; a redirected error stream
    // and a Windows console get the plain words.
    if (!platform::stderr_shows_dim_text()) return write(text);
    write("\x1b[2m" + std::string(text) + "\x1b[22m");
  }
  [[noreturn]] void end_process(int status) override { std::exit(status); }
};

RealConsole the_real_console;
Console* current_console = &the_real_console;
void (*end_cleanup)() = nullptr;

void run_end_cleanup() {
  if (end_cleanup != nullptr) end_cleanup();
}

// Expands the one conversion a message may have. `%%` is a plain percent
// sign; a conversion without its argument expands to nothing.
std::string format_message(MessageFormat format, const char* text, const std::int32_t* number) {
  std::string message;
  for (const char* at = format.text(); *at != '\0'; ++at) {
    if (at[0] == '%' && at[1] == '%') {
      message += '%';
      ++at;
    } else if (at[0] == '%' && at[1] == 's') {
      if (text != nullptr) message += display_name(text);
      ++at;
    } else if (at[0] == '%' && at[1] == 'd') {
      if (number != nullptr) message += std::to_string(*number);
      ++at;
    } else {
      message += *at;
    }
  }
  return message;
}

// Kept in reserve so that the messages of an out-of-memory stop can still be
// formatted once the allocator has nothing left.
void* memory_reserve = nullptr;

void out_of_memory() {
  std::free(memory_reserve);
  memory_reserve = nullptr;
  std::set_new_handler(nullptr);
  fatal("Out of memory.\n");
}

// A console's end_process never returns; the compiler can't see that
// through the virtual call.
[[noreturn]] void end_now(int status) {
  console().end_process(status);
  std::abort();
}

}  // namespace

void MessageFormat::format_error(const char*) {}

void Console::progress(std::int32_t percent) { write(format_message("\r%d%%", nullptr, &percent)); }

bool Console::show_window(Window, std::string_view) { return true; }

Console& console() { return *current_console; }

Console* console_install(Console* replacement) {
  Console* previous = current_console;
  current_console = replacement != nullptr ? replacement : &the_real_console;
  return previous;
}

Console& real_console() { return the_real_console; }

std::string message_text(MessageFormat format, const char* text) { return format_message(format, text, nullptr); }

void report(MessageFormat format, const char* text) { console().write(message_text(format, text)); }

void report_int(MessageFormat format, std::int32_t number) {
  console().write(format_message(format, nullptr, &number));
}

void report_text(std::string_view message) { console().write(message); }

void report_progress(std::int32_t percent) { console().progress(percent); }

void pause_ms(unsigned milliseconds) { console().pause(milliseconds); }

void wait_for_enter() { console().read_char(); }

bool at_terminal() { return console().input_is_terminal(); }

bool at_desktop() {
  Console& io = console();
  return !io.input_is_terminal() && !io.input_is_script();
}

void consume_typed_line() {
  for (;;) {
    int byte = console().read_char();
    if (byte < 0 || byte == '\n') return;
  }
}

void wait_to_close(std::string_view message, bool failed) {
  Console& io = console();
  if (at_terminal()) {
    io.hint("press Enter to close");
    consume_typed_line();
    return;
  }
  if (at_desktop()) {
    // The window shows the message without the blank lines around it.
    std::size_t first = message.find_first_not_of('\n');
    std::size_t last = message.find_last_not_of('\n');
    std::string_view shown =
        first == std::string_view::npos ? std::string_view() : message.substr(first, last - first + 1);
    io.show_window(failed ? Console::Window::error : Console::Window::information, shown);
  }
  wait_for_enter();
}

namespace {

[[noreturn]] void stop_after_message(std::string_view message) {
  // Clean up before waiting: the user may close the window at the wait.
  run_end_cleanup();
  wait_to_close(message, true);
  end_now(1);
}

}  // namespace

void fatal(MessageFormat format, const char* text) {
  std::string message = format_message(format, text, nullptr);
  report_text(message);
  stop_after_message(message);
}

void fatal_text(std::string_view message) {
  report_text(message);
  stop_after_message(message);
}

void quit_process() {
  run_end_cleanup();
  end_now(1);
}

void console_at_end(void (*cleanup)()) { end_cleanup = cleanup; }

void finish_process() {
  run_end_cleanup();
  end_now(0);
}

void install_out_of_memory_handler() {
  if (memory_reserve == nullptr) memory_reserve = std::malloc(64 * 1024);
  std::set_new_handler(out_of_memory);
}

}  // namespace quorvanta
