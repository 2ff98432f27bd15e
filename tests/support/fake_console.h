// A console for tests: records every message, pause and read, serves input
// from a string, and turns the end of the process into an exception so that
// a whole run (including `fatal`) executes inside a test.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "frontend/console.h"

namespace quorvanta::testing {

// Thrown where the process would end.
struct ProcessEnded {
  int status;
};

struct ConsoleEvent {
  enum Kind { message, progress, pause, read, hint, window } kind;
  // message and hint: the text; progress: the percentage; window: its kind
  // ("information: ", "error: ", "question: ") and its text
  std::string text;
  unsigned milliseconds;  // pause
  bool operator==(const ConsoleEvent&) const = default;
};
// How GoogleTest shows an event in a failure.
void PrintTo(const ConsoleEvent& event, std::ostream* out);

// Who is on the other end: a script, a person at a terminal, or a person at
// a desktop with no console (input neither a terminal nor a script).
enum class Seat { script, terminal, desktop };

class FakeConsole final : public Console {
 public:
  // Installs itself as the console for its lifetime.
  explicit FakeConsole(std::string input = {}, bool terminal = false);
  FakeConsole(std::string input, Seat seat);
  ~FakeConsole() override;
  FakeConsole(const FakeConsole&) = delete;
  FakeConsole& operator=(const FakeConsole&) = delete;

  void write(std::string_view text) override;
  void progress(std::int32_t percent) override;
  void pause(unsigned milliseconds) override;
  int read_char() override;
  bool input_is_terminal() override { return seat_ == Seat::terminal; }
  bool input_is_script() override { return seat_ == Seat::script; }
  void hint(std::string_view text) override;
  // Recorded; a question is answered from `answer_questions` (try again
  // when none is left).
  bool show_window(Window kind, std::string_view text) override;
  [[noreturn]] void end_process(int status) override;

  void add_input(const std::string& more) { input_ += more; }
  void answer_questions(std::vector<bool> answers) { answers_ = std::move(answers); }

  const std::vector<ConsoleEvent>& events() const { return events_; }
  // Every message, hint and progress step concatenated as the user would
  // see them on the console.
  std::string transcript() const;
  // Only the messages and hints (progress as "\r%d%%"), in order.
  std::vector<std::string> messages() const;
  unsigned total_pause() const;
  int reads() const { return reads_; }

 private:
  Console* previous_;
  std::string input_;
  std::size_t input_at_ = 0;
  Seat seat_;
  std::vector<bool> answers_;
  std::size_t answered_ = 0;
  int reads_ = 0;
  std::vector<ConsoleEvent> events_;
};

}  // namespace quorvanta::testing
