/*
 * Starts a program or a function in a forked child, over three pipes or one pseudo-terminal, and
 * lets a test feed it, read what it prints and wait for its end under a time limit. Both
 * constructors go through start, which sets the descriptors that pump then serves. Sending,
 * waiting for output and waiting for the end all loop on pump, so output is collected while input
 * is written and neither side stalls on a full pipe. A closed descriptor becomes -1, and a stored
 * ending_ keeps the child from being reaped twice.
 */
#include "child_process.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <stdexcept>
#include <string_view>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace quorvanta::testing {
namespace {

using Clock = std::chrono::steady_clock;

// Never negative: poll takes a negative timeout as no limit, while 0 makes it return at once.
int milliseconds_left(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

void make_pipe(int ends[2]) {
  // Close-on-exec keeps these ends out of a started program; the copies dup2 makes do not inherit
  // the flag, so the standard streams survive.
  if (pipe2(ends, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
}

// In the child, between fork and its program: only async-signal-safe calls.
void prepare_child(const ChildOptions& options) {
  if (!options.folder.empty() && chdir(options.folder.c_str()) != 0) _exit(126);
  rlimit no_core{0, 0};
  setrlimit(RLIMIT_CORE, &no_core);  // SIGQUIT would leave one in the folder
  if (options.file_size_limit) {
    rlimit limit{*options.file_size_limit, *options.file_size_limit};
    setrlimit(RLIMIT_FSIZE, &limit);
  }
  // What the test process ignores must not leak into the child.
  for (int signal_number : {SIGINT, SIGQUIT, SIGTERM, SIGPIPE, SIGXFSZ}) std::signal(signal_number, SIG_DFL);
  // An ignored signal stays ignored across execve, so the choice made here reaches the program.
  std::signal(SIGHUP, options.ignore_hangup ? SIG_IGN : SIG_DFL);
  constexpr uid_t kNobody = 65534;
  // The group goes first, since after setuid the child may no longer change it. The chdir above
  // has already run with the original rights.
  if (options.unprivileged && geteuid() == 0 && (setgid(kNobody) != 0 || setuid(kNobody) != 0)) _exit(125);
  if (options.input_from_null) {
    int nothing = open("/dev/null", O_RDONLY);
    if (nothing < 0 || dup2(nothing, STDIN_FILENO) < 0) _exit(126);
    close(nothing);
  }

  // A blocked signal stays blocked across fork and execve, and one the test process blocks would
  // never reach the child.
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
}

ChildEnding ending_of(int status) {
  ChildEnding ending;
  if (WIFEXITED(status)) {
    ending.exited = true;
    ending.status = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    ending.signal_number = WTERMSIG(status);
  }
  return ending;
}

}  // namespace

std::string program_path(const std::string& name) {
  const char* folder = std::getenv("QUORVANTA_BIN");
  // An empty value counts as unset, which also keeps path.back() below valid.
  if (folder == nullptr || *folder == '\0') throw std::runtime_error("QUORVANTA_BIN is not set");
  std::string path = folder;
  if (path.back() != '/') path += '/';
  return path + name;
}

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const ChildOptions& options) {
  if (argv.empty()) throw std::invalid_argument("no program to start");
  // Both lists are made before the fork: the child only calls execve.
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  std::vector<char*> environment;
  // A variable the options set replaces the one inherited.
  auto overridden = [&options](std::string_view text) {
    for (const std::string& entry : options.environment) {
      // The name keeps its "=", so an entry "PATH=/x" replaces the inherited "PATH=" and leaves
      // "PATHS=" alone.
      std::string_view name = std::string_view(entry).substr(0, entry.find('=') + 1);
      if (text.starts_with(name)) return true;
    }
    return false;
  };
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    if (options.without_display && (text.starts_with("DISPLAY=") || text.starts_with("WAYLAND_DISPLAY="))) continue;
    if (overridden(text)) continue;
    environment.push_back(*entry);
  }
  for (const std::string& entry : options.environment) environment.push_back(const_cast<char*>(entry.c_str()));
  environment.push_back(nullptr);
  // execve searches no PATH, so argv[0] must be a path. It returns only on failure, and start then
  // ends the child with 127.
  start([&] { execve(args[0], args.data(), environment.data()); }, options);
}

ChildProcess::ChildProcess(const std::function<void()>& body, const ChildOptions& options) {
  start(
      [&body] {
        // The forked child is a copy of the test process, so it leaves by _exit, which runs no
        // exit handlers, and has to flush its output itself. Status 125 means that the body threw.
        try {
          body();
        } catch (...) {
          std::fflush(nullptr);
          _exit(125);
        }
        std::fflush(nullptr);
        _exit(0);
      },
      options);
}

void ChildProcess::start(const std::function<void()>& in_child, const ChildOptions& options) {
  terminal_ = options.terminal;
  // A child that ends before it has read all of its input leaves a broken
  // pipe: its ending is what the test looks at, not the write.
  std::signal(SIGPIPE, SIG_IGN);
  // What this process has buffered must not be written again by the child.
  std::fflush(nullptr);
  if (terminal_) {
    int master = -1;
    pid_ = forkpty(&master, nullptr, nullptr, nullptr);
    if (pid_ < 0) throw std::runtime_error("forkpty failed");
    if (pid_ == 0) {
      prepare_child(options);
      in_child();
      _exit(127);
    }
    fcntl(master, F_SETFD, FD_CLOEXEC);
    input_ = master;
    // Two descriptors for one terminal, so that each member can be closed by itself. The child
    // sees a hangup only when both are gone, which is why close_input closes both.
    output_fd_ = fcntl(master, F_DUPFD_CLOEXEC, 0);
  } else {
    int in[2], out[2], err[2];
    make_pipe(in);
    make_pipe(out);
    make_pipe(err);
    // With no reader left, the child's writes to standard output fail as a broken pipe. The -1
    // makes the loops below skip this end and pump ignore it.
    if (options.output_unread) {
      close(out[0]);
      out[0] = -1;
    }
    pid_ = fork();
    if (pid_ < 0) {
      for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) {
        if (fd >= 0) close(fd);
      }
      throw std::runtime_error("fork failed");
    }
    if (pid_ == 0) {
      dup2(in[0], STDIN_FILENO);
      dup2(out[1], STDOUT_FILENO);
      dup2(err[1], STDERR_FILENO);
      // A forked body starts no program, so close-on-exec would not close
      // these: the child must not hold its own input open.
      for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) {
        if (fd >= 0) close(fd);
      }
      prepare_child(options);
      in_child();
      _exit(127);
    }
    // If the parent kept the write ends, reading output would never reach its end.
    close(in[0]);
    close(out[1]);
    close(err[1]);
    input_ = in[1];
    output_fd_ = out[0];
    error_fd_ = err[0];
  }
  // Written only when poll says there is room, a part at a time.
  fcntl(input_, F_SETFL, fcntl(input_, F_GETFL) | O_NONBLOCK);
}

ChildProcess::~ChildProcess() {
  // Once the child has been reaped its number may belong to another process, so only one without a
  // stored ending is killed.
  if (!ending_) {
    ::kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  for (int fd : {input_, output_fd_, error_fd_}) {
    if (fd >= 0) close(fd);
  }
}

void ChildProcess::end_of(int& fd) {
  close(fd);
  fd = -1;
}

// One round of waiting and moving bytes. False means that nothing is left to watch, the deadline
// has passed or poll failed; an interrupted poll returns true, so callers try again.
bool ChildProcess::pump(Clock::time_point deadline) {
  pollfd watched[3];
  int* owners[3];
  nfds_t count = 0;
  // Watched only while text is pending: an idle pipe with room is always ready and would turn the
  // wait into a busy loop.
  if (input_ >= 0 && !pending_input_.empty()) {
    watched[count] = {input_, POLLOUT, 0};
    owners[count++] = &input_;
  }
  for (int* fd : {&output_fd_, &error_fd_}) {
    if (*fd < 0) continue;
    watched[count] = {*fd, POLLIN, 0};
    owners[count++] = fd;
  }
  if (count == 0) return false;
  int ready = poll(watched, count, milliseconds_left(deadline));
  if (ready < 0) return errno == EINTR;
  if (ready == 0) return false;
  for (nfds_t i = 0; i < count; ++i) {
    // A hangup or error counts as well as data, because the read or write that follows is what
    // tells the end.
    if (watched[i].revents == 0) continue;
    if (owners[i] == &input_) {
      ssize_t put = write(input_, pending_input_.data(), pending_input_.size());
      if (put > 0) {
        pending_input_.erase(0, static_cast<std::size_t>(put));
      } else if (put == 0 || (errno != EAGAIN && errno != EINTR)) {
        pending_input_.clear();  // the child reads no more
      }
      continue;
    }
    char buffer[4096];
    ssize_t got = read(*owners[i], buffer, sizeof buffer);
    if (got > 0) {
      (owners[i] == &error_fd_ ? errors_ : output_).append(buffer, static_cast<std::size_t>(got));
    } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
      // The end, or EIO on a pseudo-terminal: the child has closed it.
      end_of(*owners[i]);
    }
  }
  return true;
}

// Text not written within the limit stays pending, and a later wait_for_output goes on sending it;
// wait and close_input drop it.
void ChildProcess::send(const std::string& text, std::chrono::milliseconds limit) {
  Clock::time_point deadline = Clock::now() + limit;
  pending_input_ += text;
  while (input_ >= 0 && !pending_input_.empty() && pump(deadline)) {
  }
}

void ChildProcess::close_input() {
  pending_input_.clear();
  if (input_ >= 0) end_of(input_);
  if (terminal_ && output_fd_ >= 0) end_of(output_fd_);
}

void ChildProcess::close_error_reader() {
  if (error_fd_ >= 0) end_of(error_fd_);
}

bool ChildProcess::wait_for_output(const std::string& marker, std::chrono::milliseconds limit) {
  Clock::time_point deadline = Clock::now() + limit;
  for (;;) {
    // Searching starts at seen_, so a marker split over two reads is still found and no match is
    // used twice: after "ready\n" at 0, seen_ is 6 and the next wait needs a second one.
    std::size_t found = output_.find(marker, seen_);
    if (found != std::string::npos) {
      seen_ = found + marker.size();
      return true;
    }
    if (output_fd_ < 0 || !pump(deadline)) return false;
  }
}

void ChildProcess::signal(int signal_number) { ::kill(pid_, signal_number); }

bool ChildProcess::has_ended() {
  if (ending_) return true;
  int status = 0;
  if (waitpid(pid_, &status, WNOHANG) != pid_) return false;
  ending_ = ending_of(status);
  return true;
}

ChildProcess::Ending ChildProcess::wait(std::chrono::milliseconds limit) {
  Clock::time_point deadline = Clock::now() + limit;
  pending_input_.clear();
  // Output is drained first, or a child blocked on a full pipe could not end.
  while ((output_fd_ >= 0 || error_fd_ >= 0) && pump(deadline)) {
  }
  while (!ending_) {
    int status = 0;
    // Asked before the deadline is checked, so a child that ended is not marked timed out, even if
    // something it started held the output open to the limit.
    pid_t done = waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      ending_ = ending_of(status);
    } else if (done < 0 && errno != EINTR) {
      // There is no child left to wait for, and an empty ending stops the loop.
      ending_ = Ending{};
    } else if (Clock::now() >= deadline) {
      ::kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
      ending_ = ending_of(status);
      ending_->timed_out = true;
    } else {
      usleep(2000);
    }
  }
  return *ending_;
}

ProgramRun run_program(const std::vector<std::string>& argv, const std::string& input, const ChildOptions& options,
                       std::chrono::milliseconds limit) {
  // The limit applies to sending and to waiting separately, so a run can take up to about twice as
  // long.
  ChildProcess child(argv, options);
  if (!input.empty()) child.send(input, limit);
  // A terminal stays open until the program ends: closing it would be a
  // hangup.
  if (!options.terminal) child.close_input();
  ChildEnding ending = child.wait(limit);
  return {ending.exit_status(), child.output(), child.errors()};
}

}  // namespace quorvanta::testing
