// A program of the build, or a function of this test program, run as a real
// child process, for what only a real process shows: the exit status and the
// two outputs a script sees, a terminal, signals, file size limits. Every
// wait has a deadline: a child that hangs is killed and the wait says so, so
// a hang fails its test instead of stalling the suite. POSIX only.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace quorvanta::testing {

// How long one wait on a child may last before the child is killed.
constexpr std::chrono::milliseconds kChildDeadline = std::chrono::seconds(120);

// A program in the bin folder of the build under test (QUORVANTA_BIN).
std::string program_path(const std::string& name);

struct ChildOptions {
  // Working folder of the child; empty: the test's own.
  std::string folder;
  // Standard input, output and error on a new pseudo-terminal that is the
  // child's controlling terminal (the child leads a new session); otherwise
  // they are three pipes.
  bool terminal = false;
  // DISPLAY and WAYLAND_DISPLAY taken out of its environment, as at a bare
  // terminal.
  bool without_display = false;
  // Set in the child before it starts: RLIMIT_FSIZE in bytes (ulimit -f).
  std::optional<unsigned long> file_size_limit;
  // Started with SIGHUP ignored, as nohup does.
  bool ignore_hangup = false;
  // Run as an unprivileged user (nobody) when the tests run as root, so
  // that permission bits are obeyed.
  bool unprivileged = false;
  // Standard input from /dev/null instead of a pipe, as a desktop launcher
  // or a file manager starts a program (not with `terminal`).
  bool input_from_null = false;
  // Standard output a pipe that nobody reads: its reading end is closed
  // before the child starts, so the child's first write there meets a
  // broken pipe, as a reader that left early does (`| head -c 1`). Not
  // with `terminal`.
  bool output_unread = false;
  // Set in its environment before it starts, each as "NAME=value".
  std::vector<std::string> environment;
};

// How a child ended.
struct ChildEnding {
  bool exited = false;  // ended by exit: `status` is the exit status
  int status = -1;
  int signal_number = 0;   // ended by this signal
  bool timed_out = false;  // killed at the deadline of the wait
  // The exit status, or -1 when it did not exit by itself.
  int exit_status() const { return exited && !timed_out ? status : -1; }
};

class ChildProcess {
 public:
  using Ending = ChildEnding;

  // Starts `argv` (argv[0] is the program's path).
  explicit ChildProcess(const std::vector<std::string>& argv, const ChildOptions& options = {});
  // Runs `body` in a fork of this process, without starting another
  // program: for a run that needs state set up in this one (a fault hook).
  // The child ends with status 0 if `body` returns, 125 if it throws.
  explicit ChildProcess(const std::function<void()>& body, const ChildOptions& options = {});
  // A child still running is killed.
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  // Writes to the child's standard input (the terminal on a pty), reading
  // its outputs meanwhile so neither side can block the other. A child that
  // has ended leaves the rest unwritten: its ending is what a test checks.
  void send(const std::string& text, std::chrono::milliseconds limit = kChildDeadline);
  // Ends the child's standard input (on a pty: closes the terminal itself).
  void close_input();
  // Ends the reading side of its standard error, so its next message there
  // meets a broken pipe.
  void close_error_reader();
  // Reads its standard output (the terminal on a pty) until `marker` has
  // arrived after what the previous call found; false when the output
  // ended first or the deadline passed.
  bool wait_for_output(const std::string& marker, std::chrono::milliseconds limit = kChildDeadline);
  void signal(int signal_number);
  // True once the child has ended (its ending is then kept for `wait`).
  bool has_ended();
  // Reads both outputs to their end and waits for the child; at the
  // deadline it is killed and the ending says `timed_out`.
  Ending wait(std::chrono::milliseconds limit = kChildDeadline);

  // Everything read so far: standard output (on a pty, all the terminal
  // showed) and standard error (empty on a pty).
  const std::string& output() const { return output_; }
  const std::string& errors() const { return errors_; }

 private:
  void start(const std::function<void()>& in_child, const ChildOptions& options);
  // Moves bytes between this process and the child once something is
  // ready, or the deadline passes: false then, or when nothing is open.
  bool pump(std::chrono::steady_clock::time_point deadline);
  void end_of(int& fd);

  pid_t pid_ = -1;
  int input_ = -1;
  int output_fd_ = -1;
  int error_fd_ = -1;
  bool terminal_ = false;
  std::string pending_input_;
  std::string output_;
  std::string errors_;
  std::size_t seen_ = 0;
  std::optional<Ending> ending_;
};

// What a program run to its end showed.
struct ProgramRun {
  int status = -1;  // exit status; -1 when it did not exit by itself
  std::string output;
  std::string errors;
};

// Starts `argv`, gives it `input` as its whole standard input, and collects
// both outputs until it ends.
ProgramRun run_program(const std::vector<std::string>& argv, const std::string& input = {},
                       const ChildOptions& options = {}, std::chrono::milliseconds limit = kChildDeadline);

}  // namespace quorvanta::testing
