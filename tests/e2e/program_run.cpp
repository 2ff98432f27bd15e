/*
 * Starts a program with fork and exec and gathers what it prints, over three pipes or over a
 * pseudo-terminal. Both pipe entry points go through run_program, which writes the input first,
 * then polls the two outputs until both end or time runs out, and reaps the child last.
 * TerminalSession keeps its child and the terminal's master side between calls: read_some appends
 * to screen_, wait_for searches it from seen_ onward, and finish or the destructor reaps. A limit
 * becomes one steady-clock deadline that reading and reaping share.
 */
#include "program_run.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

namespace quorvanta::testing {
namespace {

using Clock = std::chrono::steady_clock;

// Never negative, because poll takes a negative timeout as "wait forever". Parts of a millisecond
// are dropped: 1.9 ms left gives 1.
int milliseconds_left(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

// Real exit codes run from 0 to 255, so -1 can't be mistaken for one.
int exit_status_of(int wait_status) { return WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1; }

// Waits for `child` until `deadline`, then kills it. Its exit status, or -1;
// `signal_number` gets the signal that ended it, if one did before the
// deadline.
int reap(pid_t child, Clock::time_point deadline, int* signal_number = nullptr) {
  int status = 0;
  for (;;) {
    // WNOHANG returns 0 while the child still runs, which lets the loop check the clock every 10
    // ms. This look comes before the deadline check, so a child that has already ended gives its
    // true status even when the deadline is past.
    pid_t done = waitpid(child, &status, WNOHANG);
    if (done == child) {
      if (signal_number != nullptr && WIFSIGNALED(status)) *signal_number = WTERMSIG(status);
      return exit_status_of(status);
    }
    if (done < 0 && errno != EINTR) return -1;
    if (Clock::now() >= deadline) break;
    usleep(10000);
  }
  // `signal_number` stays untouched here, so this SIGKILL is not reported as the program's own
  // end. The blocking wait after it collects the child, which would otherwise stay a zombie.
  kill(child, SIGKILL);
  waitpid(child, &status, 0);
  return -1;
}

}  // namespace

std::string program_path(const std::string& name) {
  const char* folder = std::getenv("QUORVANTA_BIN");
  if (folder == nullptr || folder[0] == '\0') throw std::runtime_error("QUORVANTA_BIN is not set");
  return std::string(folder) + "/" + name;
}

namespace {

void set_environment(const std::vector<std::string>& environment) {
  for (const std::string& entry : environment) {
    // Only the first "=" splits, so "A=b=c" sets A to "b=c". The callers run this after the fork,
    // in the child, so the test process keeps its own environment.
    std::size_t equals = entry.find('=');
    setenv(entry.substr(0, equals).c_str(), entry.substr(equals + 1).c_str(), 1);
  }
}

// `input` null: standard input from /dev/null.
ProgramResult run_program(const std::string& program, const std::string& folder, const std::string* input,
                          const std::vector<std::string>& environment, std::chrono::seconds limit) {
  // The program may end before it has read all of its input.
  std::signal(SIGPIPE, SIG_IGN);
  int in[2], out[2], err[2];
  // The copies dup2 makes don't inherit O_CLOEXEC, so standard streams survive execl while the
  // original pipe ends close. A write end of `in` left open in the program would keep its standard
  // input from ever ending.
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  pid_t child = fork();
  if (child < 0) throw std::runtime_error("fork failed");
  if (child == 0) {
    if (input != nullptr) {
      dup2(in[0], STDIN_FILENO);
    } else {
      int nothing = open("/dev/null", O_RDONLY);
      dup2(nothing, STDIN_FILENO);
    }
    set_environment(environment);
    dup2(out[1], STDOUT_FILENO);
    dup2(err[1], STDERR_FILENO);
    // _exit skips the exit handlers and stdio buffers copied from the test process. Status 126
    // means the folder could not be entered, 127 that the program could not be started.
    if (chdir(folder.c_str()) != 0) _exit(126);
    execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  // The parent must drop its copies of the write ends, or the reads below would never see end of
  // file.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  Clock::time_point deadline = Clock::now() + limit;

  // The input of a run is a few lines: it fits the pipe, whether or not the
  // program reads it all.
  const char* data = input != nullptr ? input->data() : "";
  std::size_t left = input != nullptr ? input->size() : 0;
  while (left > 0) {
    ssize_t put = write(in[1], data, left);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) break;
    data += put;
    left -= static_cast<std::size_t>(put);
  }
  close(in[1]);

  ProgramResult result;
  // Both outputs are watched together, so a program that fills one pipe is not left blocked while
  // the other is being read.
  pollfd watched[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* into[2] = {&result.standard_output, &result.error_output};
  int open_pipes = 2;
  while (open_pipes > 0 && Clock::now() < deadline) {
    int ready = poll(watched, 2, milliseconds_left(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    for (int i = 0; i < 2; ++i) {
      // A hang-up may arrive without POLLIN, so any event leads to a read, which then returns 0 at
      // the end.
      if (watched[i].fd < 0 || watched[i].revents == 0) continue;
      char buffer[4096];
      ssize_t got = read(watched[i].fd, buffer, sizeof buffer);
      if (got > 0) {
        into[i]->append(buffer, static_cast<std::size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        close(watched[i].fd);
        // poll skips entries with a negative descriptor, so a finished pipe no longer wakes the
        // loop.
        watched[i].fd = -1;
        --open_pipes;
      }
    }
  }
  for (pollfd& pipe_end : watched) {
    if (pipe_end.fd >= 0) close(pipe_end.fd);
  }
  result.status = reap(child, deadline);
  return result;
}

}  // namespace

ProgramResult run_with_input(const std::string& program, const std::string& folder, const std::string& input,
                             std::chrono::seconds limit) {
  return run_program(program, folder, &input, {}, limit);
}

ProgramResult run_from_desktop(const std::string& program, const std::string& folder,
                               const std::vector<std::string>& environment, std::chrono::seconds limit) {
  return run_program(program, folder, nullptr, environment, limit);
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    // Steps over the line feed: "a\n\nb" gives "a", "" and "b". Without a last line feed, start
    // lands past the size and the loop ends.
    start = end + 1;
  }
  return lines;
}

TerminalSession::TerminalSession(const std::string& program, const std::string& folder,
                                 const std::vector<std::string>& environment) {
  winsize size{};
  size.ws_row = 40;
  size.ws_col = 200;
  // In the child the terminal's other side becomes standard input, output and error, and the
  // controlling terminal, so a typed Ctrl-C can reach it as a signal.
  child_ = forkpty(&master_, nullptr, nullptr, &size);
  if (child_ < 0) throw std::runtime_error("forkpty failed");
  if (child_ == 0) {
    // A bare terminal: no display, so the line chooser is the one used.
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
    setenv("TERM", "xterm", 1);
    // Applied last, so an entry can replace TERM or bring back a display variable.
    set_environment(environment);
    if (chdir(folder.c_str()) != 0) _exit(126);
    execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
}

TerminalSession::~TerminalSession() {
  // A deadline of now kills a child that is still running and merely collects one that has ended.
  if (child_ > 0) reap(child_, Clock::now());
  if (master_ >= 0) close(master_);
}

// True means "go on", not that bytes came: an interrupted call also gives true. False means
// timeout, end or error.
bool TerminalSession::read_some(Clock::time_point deadline) {
  pollfd watched{master_, POLLIN, 0};
  int ready = poll(&watched, 1, milliseconds_left(deadline));
  if (ready <= 0) return ready < 0 && errno == EINTR;
  char buffer[4096];
  ssize_t got = read(master_, buffer, sizeof buffer);
  if (got < 0 && errno == EINTR) return true;
  // EIO: the program has closed the terminal.
  if (got <= 0) return false;
  screen_.append(buffer, static_cast<std::size_t>(got));
  return true;
}

bool TerminalSession::wait_for(const std::string& text, std::chrono::seconds limit) {
  Clock::time_point deadline = Clock::now() + limit;
  for (;;) {
    // Searching again from seen_ after every read finds a text split over two reads, and text that
    // came with an earlier read needs no wait.
    std::size_t found = screen_.find(text, seen_);
    if (found != std::string::npos) {
      seen_ = found + text.size();
      return true;
    }
    if (Clock::now() >= deadline || !read_some(deadline)) return false;
  }
}

void TerminalSession::type(const std::string& keys) {
  std::size_t done = 0;
  while (done < keys.size()) {
    ssize_t put = write(master_, keys.data() + done, keys.size() - done);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return;
    done += static_cast<std::size_t>(put);
  }
}

int TerminalSession::finish(std::chrono::seconds limit) {
  Clock::time_point deadline = Clock::now() + limit;
  // Keeps draining the terminal, since a program can block on output nobody reads.
  while (Clock::now() < deadline && read_some(deadline)) {
  }
  int status = reap(child_, deadline, &end_signal_);
  // Stops the destructor from signalling a process id that the system may have given to another
  // process.
  child_ = -1;
  return status;
}

}  // namespace quorvanta::testing
