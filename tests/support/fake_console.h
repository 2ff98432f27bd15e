// A console for tests: records every message, pause and read, serves input
// from a string, and turns the end of the process into an exception so that
// a whole run (including `fatal`) executes inside a test.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/console.h"

namespace quorvanta::testing {

// Thrown where the process would end.
struct ProcessEnded {
  int status;
};

struct ConsoleEvent {
  enum Kind { message, progress, pause, read } kind;
  std::string text;        // message: the text; progress: the percentage
  unsigned milliseconds;   // pause
  bool operator==(const ConsoleEvent&) const = default;
};

class FakeConsole final : public Console {
 public:
  // Installs itself as the console for its lifetime.
  explicit FakeConsole(std::string input = {}, bool terminal = false);
  ~FakeConsole() override;
  FakeConsole(const FakeConsole&) = delete;
  FakeConsole& operator=(const FakeConsole&) = delete;

  void write(std::string_view text) override;
  void progress(std::int32_t percent) override;
  void pause(unsigned milliseconds) override;
  int read_char() override;
  bool input_is_terminal() override { return terminal_; }
  [[noreturn]] void end_process(int status) override;

  void add_input(const std::string& more) { input_ += more; }

  const std::vector<ConsoleEvent>& events() const { return events_; }
  // Every message and progress step concatenated as the user would see them.
  std::string transcript() const;
  // Only the messages (progress as "\r%d%%"), in order.
  std::vector<std::string> messages() const;
  unsigned total_pause() const;
  int reads() const { return reads_; }

 private:
  Console* previous_;
  std::string input_;
  std::size_t input_at_ = 0;
  bool terminal_;
  int reads_ = 0;
  std::vector<ConsoleEvent> events_;
};

}  // namespace quorvanta::testing
