// A program of the build run as a real child process, for what only a real
// process shows: signals, file size limits, a terminal that goes away.
#pragma once

#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace quorvanta::testing {

struct ChildOptions {
  // Set in the child before it starts: RLIMIT_FSIZE in bytes (ulimit -f).
  std::optional<unsigned long> file_size_limit;
  // Started with SIGHUP ignored, as nohup does.
  bool ignore_hangup = false;
  // Standard input, output and error on a new pseudo-terminal that is the
  // child's controlling terminal (the child leads a new session); otherwise
  // they are three pipes.
  bool terminal = false;
  // Working folder of the child; empty: the test's own.
  std::string folder;
};

class ChildProcess {
 public:
  ChildProcess(const std::vector<std::string>& argv, const ChildOptions& options = {});
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  // Writes to the child's standard input (the terminal on a pty).
  void send(const std::string& text);
  // Ends the child's standard input (on a pty: closes the terminal itself).
  void close_input();
  // Ends the reading side of its standard error, so its next message there
  // meets a broken pipe.
  void close_error_reader();
  // Reads its standard output (the terminal on a pty) until `marker` has
  // arrived; false when the child's output ended first.
  bool wait_for_output(const std::string& marker);
  void signal(int signal_number);
  // True once the child has ended (its ending is then kept for `wait`).
  bool has_ended();

  // Waits for the end and collects the rest of standard error.
  struct Ending {
    bool exited = false;      // ended by exit: `status` is the exit status
    int status = -1;
    int signal_number = 0;    // ended by this signal
  };
  Ending wait();
  const std::string& output() const { return output_; }
  const std::string& errors() const { return errors_; }

 private:
  pid_t pid_ = -1;
  int input_ = -1;
  int output_fd_ = -1;
  int error_fd_ = -1;
  bool terminal_ = false;
  std::string output_;
  std::string errors_;
  std::optional<Ending> ending_;
};

// The folder of the build's programs (QUORVANTA_BIN), ending in "/".
std::string program_folder();

}  // namespace quorvanta::testing
