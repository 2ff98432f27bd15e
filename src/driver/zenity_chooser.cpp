#include "driver/zenity_chooser.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <pthread.h>
#include <string>
#include <string_view>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>
#ifdef __linux__
#include <sys/prctl.h>
#endif

#include "common/limits.h"
#include "frontend/console.h"

extern char** environ;

namespace quorvanta {
namespace {

bool variable_set(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && value[0] != '\0';
}

// zenity's path as PATH finds it; empty when it is not there.
std::string zenity_path() {
  const char* search = std::getenv("PATH");
  if (search == nullptr) return {};
  std::string_view folders = search;
  for (;;) {
    std::size_t end = folders.find(':');
    std::string_view folder = folders.substr(0, end);
    // An empty entry is the current folder, as for the shell.
    std::string candidate = folder.empty() ? std::string("./zenity") : std::string(folder) + "/zenity";
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
    if (end == std::string_view::npos) return {};
    folders.remove_prefix(end + 1);
  }
}

bool zenity_on_path() { return !zenity_path().empty(); }

// Starts zenity with `arguments` (the first is its name), with `input` as
// its standard input and `output` as its standard output (-1: the null
// device) and GTK's chatter on standard error dropped. Its window must not
// outlive this run, however the run ends (killed, too): the child is told
// to end with this process. The pid, or -1.
pid_t zenity_start(const std::vector<std::string>& arguments, int input, int output) {
  const std::string program = zenity_path();
  if (program.empty()) return -1;
  std::vector<char*> argv;
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  const pid_t parent = getpid();
  // In the child, only calls that are safe between fork and exec.
  const pid_t child = fork();
  if (child != 0) return child;
#ifdef __linux__
  if (prctl(PR_SET_PDEATHSIG, SIGTERM) != 0 || getppid() != parent) _exit(127);
#endif
  const int null_device = open("/dev/null", O_RDWR);
  if (null_device < 0) _exit(127);
  if (dup2(input >= 0 ? input : null_device, STDIN_FILENO) < 0) _exit(127);
  if (dup2(output >= 0 ? output : null_device, STDOUT_FILENO) < 0) _exit(127);
  if (dup2(null_device, STDERR_FILENO) < 0) _exit(127);
  // The signals this run handles or ignores are zenity's to take as usual.
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  for (int signal_number : {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGPIPE, SIGXFSZ}) std::signal(signal_number, SIG_DFL);
  execve(program.c_str(), argv.data(), environ);
  _exit(127);
}

// Waits for `child` to end; true when it exited with status 0.
bool zenity_wait(pid_t child) {
  int status = 0;
  while (waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) return false;
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// `text` as zenity's progress window shows it as it is: it reads its text
// as markup with backslash escapes.
std::string progress_text(std::string_view text) {
  std::string shown;
  for (char c : text) {
    switch (c) {
      case '&': shown += "&amp;"; break;
      case '<': shown += "&lt;"; break;
      case '>': shown += "&gt;"; break;
      case '"': shown += "&quot;"; break;
      case '\'': shown += "&apos;"; break;
      case '\\': shown += "\\\\"; break;
      default: shown += c;
    }
  }
  return shown;
}

// Writes all of `text` to `fd`; false when it can't, a reader that has gone
// (the person closed the window) included: that must fail the write, not
// end the run by SIGPIPE.
bool write_to_window(int fd, std::string_view text) {
  sigset_t broken_pipe;
  sigemptyset(&broken_pipe);
  sigaddset(&broken_pipe, SIGPIPE);
  sigset_t before;
  pthread_sigmask(SIG_BLOCK, &broken_pipe, &before);
  bool written = true;
  while (!text.empty()) {
    const ssize_t done = write(fd, text.data(), text.size());
    if (done < 0 && errno == EINTR) continue;
    if (done <= 0) {
      if (errno == EPIPE) {
        // Take the SIGPIPE this write raised before it is let through.
        const timespec now{};
        sigtimedwait(&broken_pipe, nullptr, &now);
      }
      written = false;
      break;
    }
    text.remove_prefix(static_cast<std::size_t>(done));
  }
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  return written;
}

bool current_folder(std::string& folder) {
  std::vector<char> buffer(4096);
  for (;;) {
    if (getcwd(buffer.data(), buffer.size()) != nullptr) {
      folder = buffer.data();
      return true;
    }
    if (errno != ERANGE || buffer.size() > (1u << 20)) return false;
    buffer.resize(buffer.size() * 2);
  }
}

bool choose_with_zenity(std::string& path, const std::string& title, bool save) {
  std::string start = path;
  if (start.empty() || start.front() != '/') {
    std::string folder;
    if (!current_folder(folder)) return false;
    start = folder + "/" + start;
  }
  std::vector<std::string> arguments = {"zenity", "--file-selection", "--title=" + title, "--filename=" + start};
  // The chosen file is replaced once the job completes: ask first. (zenity
  // 4 always asks and takes the option as a no-op.)
  if (save) arguments.insert(arguments.end(), {"--save", "--confirm-overwrite"});
  std::string output;
  if (!zenity_run(arguments, output)) return false;
  if (!output.empty() && output.back() == '\n') output.pop_back();
  if (output.empty() || output.size() > kMaxPathLength) return false;
  path = std::move(output);
  return true;
}

}  // namespace

// Runs zenity with `arguments`; true with its output when it exited with 0.
bool zenity_run(const std::vector<std::string>& arguments, std::string& output) {
  int pipe_ends[2];
  if (pipe2(pipe_ends, O_CLOEXEC) != 0) return false;
  // Only its answer is wanted: it gets no input, and GTK's chatter must not
  // land in the middle of the console's dialogue.
  const pid_t child = zenity_start(arguments, -1, pipe_ends[1]);
  close(pipe_ends[1]);
  if (child < 0) {
    close(pipe_ends[0]);
    return false;
  }
  char buffer[4096];
  for (;;) {
    ssize_t got = read(pipe_ends[0], buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    // Keep no more than a path field could ever take; the rest only says
    // that the answer is too long.
    if (output.size() <= kMaxPathLength + 1) output.append(buffer, static_cast<std::size_t>(got));
  }
  close(pipe_ends[0]);
  return zenity_wait(child);
}

bool ZenityChooser::choose_open(std::string& path, const std::string& title) {
  return choose_with_zenity(path, title, false);
}

bool ZenityChooser::choose_save(std::string& path, const std::string& title) {
  return choose_with_zenity(path, title, true);
}

bool zenity_chooser_usable() {
  return !console().input_is_script() && (variable_set("DISPLAY") || variable_set("WAYLAND_DISPLAY")) &&
         zenity_on_path();
}

ZenityWindows::~ZenityWindows() { close_progress(); }

bool ZenityWindows::show(Console::Window kind, std::string_view text) {
  std::vector<std::string> arguments = {"zenity", "--title=Quorvanta", "--no-markup", "--text=" + std::string(text)};
  switch (kind) {
    case Console::Window::information: arguments.insert(arguments.begin() + 1, "--info"); break;
    case Console::Window::error: arguments.insert(arguments.begin() + 1, "--error"); break;
    case Console::Window::question:
      arguments.insert(arguments.begin() + 1, "--question");
      arguments.insert(arguments.end(), {"--ok-label=Try again", "--cancel-label=Quit"});
      break;
    case Console::Window::replace:
      arguments.insert(arguments.begin() + 1, "--question");
      arguments.insert(arguments.end(), {"--ok-label=Replace", "--cancel-label=Choose another"});
      break;
    case Console::Window::progress: open_progress(text); return true;
  }
  std::string output;
  return zenity_run(arguments, output);
}

void ZenityWindows::open_progress(std::string_view text) {
  close_progress();
  int pipe_ends[2];
  if (pipe2(pipe_ends, O_CLOEXEC) != 0) return;
  // No Cancel button: the job can't be stopped half way from here, and the
  // window goes by itself once the job ends.
  progress_child_ = zenity_start({"zenity", "--progress", "--title=Quorvanta", "--text=" + progress_text(text),
                                  "--percentage=0", "--auto-close", "--no-cancel"},
                                 pipe_ends[0], -1);
  close(pipe_ends[0]);
  if (progress_child_ < 0) {
    close(pipe_ends[1]);
    return;
  }
  progress_input_ = pipe_ends[1];
  shown_percent_ = 0;
}

void ZenityWindows::progress(std::int32_t percent) {
  if (progress_input_ < 0 || percent == shown_percent_) return;
  shown_percent_ = percent;
  if (!write_to_window(progress_input_, std::to_string(percent) + "\n")) {
    // Closed by the person: the job goes on without it.
    close(progress_input_);
    progress_input_ = -1;
  }
}

void ZenityWindows::close_progress() {
  if (progress_child_ < 0) return;
  // At 100 the window closes by itself; one that does not within a second
  // is ended.
  if (progress_input_ >= 0) {
    write_to_window(progress_input_, "100\n");
    close(progress_input_);
    progress_input_ = -1;
  }
  int status = 0;
  for (int tries = 0; tries < 100; ++tries) {
    const pid_t ended = waitpid(progress_child_, &status, WNOHANG);
    if (ended == progress_child_ || (ended < 0 && errno != EINTR)) {
      progress_child_ = -1;
      return;
    }
    const timespec step{0, 10 * 1000 * 1000};
    nanosleep(&step, nullptr);
  }
  kill(progress_child_, SIGTERM);
  zenity_wait(progress_child_);
  progress_child_ = -1;
}

}  // namespace quorvanta
