// Runs the real interactive programs for end-to-end tests: with a pipe on
// standard input (as a script drives them) or on a pseudo-terminal (as a
// person at a terminal does). Every wait has a deadline, so a program that
// hangs fails its test instead of stalling the suite.
#pragma once

#include <chrono>
#include <string>
#include <sys/types.h>
#include <vector>

namespace quorvanta::testing {

// The bin folder of the build under test (QUORVANTA_BIN), and a program in it.
std::string program_path(const std::string& name);

struct ProgramResult {
  int status = -1;  // exit status; -1 when it did not exit normally
  std::string error_output;
  std::string standard_output;
};

// Starts `program` (argv[0] is its full path, which selects the mode) in
// `folder`, writes `input` to its standard input and closes it, and collects
// both outputs until it ends. A run past `limit` is killed and reported.
ProgramResult run_with_input(const std::string& program, const std::string& folder, const std::string& input,
                             std::chrono::seconds limit = std::chrono::seconds(90));

// Starts `program` in `folder` as a desktop launcher does: standard input
// from /dev/null, `environment` ("NAME=value") added to its own, and both
// outputs collected until it ends (killed past `limit`).
ProgramResult run_from_desktop(const std::string& program, const std::string& folder,
                               const std::vector<std::string>& environment,
                               std::chrono::seconds limit = std::chrono::seconds(90));

// The text split at its line feeds; a last line without one is kept, an
// empty rest after the last line feed is not.
std::vector<std::string> lines_of(const std::string& text);

// A program on a pseudo-terminal of an xterm, with no display in its
// environment; `environment` ("NAME=value") is added to it.
class TerminalSession {
 public:
  TerminalSession(const std::string& program, const std::string& folder,
                  const std::vector<std::string>& environment = {});
  ~TerminalSession();
  TerminalSession(const TerminalSession&) = delete;
  TerminalSession& operator=(const TerminalSession&) = delete;

  // Reads the terminal until `text` has appeared since the last call (or
  // the deadline passes: false). What came before it is consumed.
  bool wait_for(const std::string& text, std::chrono::seconds limit = std::chrono::seconds(30));
  // Types `keys` as a person would.
  void type(const std::string& keys);
  // Reads to the end and returns the exit status (-1 on a timeout).
  int finish(std::chrono::seconds limit = std::chrono::seconds(30));
  // After `finish`: the signal that ended the program, 0 when none did.
  int end_signal() const { return end_signal_; }
  // Everything the terminal showed so far.
  const std::string& screen() const { return screen_; }

 private:
  bool read_some(std::chrono::steady_clock::time_point deadline);

  int master_ = -1;
  pid_t child_ = -1;
  int end_signal_ = 0;
  std::string screen_;
  std::size_t seen_ = 0;
};

}  // namespace quorvanta::testing
