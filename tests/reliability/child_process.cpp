/*
 * Runs a program as a child on three pipes or a new pseudo-terminal, feeds its input, gathers its
 * output in memory and records how it ended. The constructor forks; the child side resets its
 * limits and signals and then execs, while the parent keeps its own descriptors, -1 marking a
 * closed one. Waiting for a marker and waiting for the end share one poll-and-read step. Once the
 * child is reaped, its ending is stored, and later waits and the destructor go by that.
 */
#include "child_process.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <stdexcept>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace quorvanta::testing {
namespace {

void make_pipe(int ends[2]) {
  if (pipe2(ends, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
}

// In the child, between fork and exec: only async-signal-safe calls.
[[noreturn]] void start_program(const std::vector<char*>& argv, const ChildOptions& options) {
  if (!options.folder.empty() && chdir(options.folder.c_str()) != 0) _exit(127);
  rlimit no_core{0, 0};
  setrlimit(RLIMIT_CORE, &no_core);  // SIGQUIT would leave one in the folder
  if (options.file_size_limit) {
    rlimit limit{*options.file_size_limit, *options.file_size_limit};
    setrlimit(RLIMIT_FSIZE, &limit);
  }
  // What the test process ignores must not leak into the child.
  for (int signal_number : {SIGINT, SIGQUIT, SIGTERM, SIGPIPE, SIGXFSZ}) std::signal(signal_number, SIG_DFL);
  // An ignored signal stays ignored across exec, and so does the signal mask cleared below.
  std::signal(SIGHUP, options.ignore_hangup ? SIG_IGN : SIG_DFL);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  execv(argv[0], argv.data());
  _exit(127);
}

// Appends what `fd` has to `into`; false at its end.
bool drain(int& fd, std::string& into) {
  char buffer[4096];
  ssize_t got = read(fd, buffer, sizeof buffer);
  if (got > 0) {
    into.append(buffer, static_cast<std::size_t>(got));
    return true;
  }
  // An interrupted read is not the end: the descriptor stays open and the caller polls again.
  if (got < 0 && errno == EINTR) return true;
  // On a pty the end shows up as a read error (EIO), not as zero bytes, so both close the
  // descriptor.
  close(fd);
  fd = -1;
  return false;
}

// Waits until one of the two descriptors has something and reads it.
void pump(int& first, std::string& first_into, int& second, std::string& second_into) {
  // poll skips negative descriptors, so a closed stream is harmless, but with both closed this
  // would block forever; callers check first.
  pollfd fds[2] = {{first, POLLIN, 0}, {second, POLLIN, 0}};
  if (poll(fds, 2, -1) < 0) return;
  // Any event counts, not just POLLIN: a bare hangup must reach read for the end to be noticed.
  if (first >= 0 && fds[0].revents != 0) drain(first, first_into);
  if (second >= 0 && fds[1].revents != 0) drain(second, second_into);
}

}  // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const ChildOptions& options)
    : terminal_(options.terminal) {
  // Built before the fork, since allocating is not async-signal-safe; the pointers borrow from
  // `argv`.
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  if (terminal_) {
    int master = -1;
    pid_ = forkpty(&master, nullptr, nullptr, nullptr);
    if (pid_ < 0) throw std::runtime_error("forkpty failed");
    if (pid_ == 0) start_program(args, options);
    fcntl(master, F_SETFD, FD_CLOEXEC);
    input_ = master;
    output_fd_ = dup(master);
    return;
  }
  int in[2], out[2], err[2];
  make_pipe(in);
  make_pipe(out);
  make_pipe(err);
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    // The dup2 copies lose O_CLOEXEC and survive exec; the original pipe ends close there.
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    start_program(args, options);
  }
  // If the parent kept the write ends, its reads would never see the end of output.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  input_ = in[1];
  output_fd_ = out[0];
  error_fd_ = err[0];
}

ChildProcess::~ChildProcess() {
  // A reaped pid may already belong to another process, so it must not be killed.
  if (!ending_) {
    ::kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  for (int fd : {input_, output_fd_, error_fd_}) {
    if (fd >= 0) close(fd);
  }
}

void ChildProcess::send(const std::string& text) {
  // A child that has already ended leaves a broken pipe: its outcome is
  // what the test looks at, not the write.
  std::signal(SIGPIPE, SIG_IGN);
  std::size_t done = 0;
  while (input_ >= 0 && done < text.size()) {
    ssize_t put = write(input_, text.data() + done, text.size() - done);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return;
    done += static_cast<std::size_t>(put);
  }
}

void ChildProcess::close_input() {
  if (input_ >= 0) close(input_);
  input_ = -1;
  // Both descriptors refer to the terminal's master side, so it hangs up only when both are
  // closed.
  if (terminal_ && output_fd_ >= 0) {
    close(output_fd_);
    output_fd_ = -1;
  }
}

void ChildProcess::close_error_reader() {
  if (error_fd_ >= 0) close(error_fd_);
  error_fd_ = -1;
}

bool ChildProcess::wait_for_output(const std::string& marker) {
  // Searches everything read so far, so a marker split over two reads is found. Standard error is
  // drained too, lest the child block on a full pipe.
  while (output_.find(marker) == std::string::npos) {
    if (output_fd_ < 0) return false;
    pump(output_fd_, output_, error_fd_, errors_);
  }
  return true;
}

void ChildProcess::signal(int signal_number) { ::kill(pid_, signal_number); }

namespace {

// An exit with 3 gives status 3 and signal 0; a SIGKILL gives status -1 and signal 9.
ChildProcess::Ending ending_of(int status) {
  ChildProcess::Ending ending;
  if (WIFEXITED(status)) {
    ending.exited = true;
    ending.status = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    ending.signal_number = WTERMSIG(status);
  }
  return ending;
}

}  // namespace

bool ChildProcess::has_ended() {
  if (ending_) return true;
  int status = 0;
  if (waitpid(pid_, &status, WNOHANG) != pid_) return false;
  // The status can be collected only once, so it is kept for `wait`.
  ending_ = ending_of(status);
  return true;
}

// Reads both streams to their end before reaping, because a child blocked on a full pipe would
// never exit.
ChildProcess::Ending ChildProcess::wait() {
  while (output_fd_ >= 0 || error_fd_ >= 0) pump(output_fd_, output_, error_fd_, errors_);
  if (ending_) return *ending_;
  int status = 0;
  while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  ending_ = ending_of(status);
  return *ending_;
}

std::string program_folder() {
  const char* folder = std::getenv("QUORVANTA_BIN");
  if (folder == nullptr || *folder == '\0') throw std::runtime_error("QUORVANTA_BIN is not set");
  std::string path = folder;
  if (path.back() != '/') path += '/';
  return path;
}

}  // namespace quorvanta::testing
