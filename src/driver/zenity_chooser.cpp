#include "driver/zenity_chooser.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <spawn.h>
#include <string>
#include <string_view>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "common/limits.h"
#include "frontend/console.h"

extern char** environ;

namespace quorvanta {
namespace {

bool variable_set(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && value[0] != '\0';
}

bool zenity_on_path() {
  const char* search = std::getenv("PATH");
  if (search == nullptr) return false;
  std::string_view folders = search;
  for (;;) {
    std::size_t end = folders.find(':');
    std::string_view folder = folders.substr(0, end);
    // An empty entry is the current folder, as for the shell.
    std::string candidate = folder.empty() ? std::string("./zenity") : std::string(folder) + "/zenity";
    if (access(candidate.c_str(), X_OK) == 0) return true;
    if (end == std::string_view::npos) return false;
    folders.remove_prefix(end + 1);
  }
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
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Only its answer is wanted: it gets no input, and GTK's chatter must not
  // land in the middle of the console's dialogue.
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, pipe_ends[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  std::vector<char*> argv;
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  pid_t child = 0;
  int spawned = posix_spawnp(&child, "zenity", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(pipe_ends[1]);
  if (spawned != 0) {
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
  int status = 0;
  while (waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) return false;
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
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

bool zenity_window(Console::Window kind, std::string_view text) {
  std::vector<std::string> arguments = {"zenity", "--title=Quorvanta", "--no-markup", "--text=" + std::string(text)};
  switch (kind) {
    case Console::Window::information: arguments.insert(arguments.begin() + 1, "--info"); break;
    case Console::Window::error: arguments.insert(arguments.begin() + 1, "--error"); break;
    case Console::Window::question:
      arguments.insert(arguments.begin() + 1, "--question");
      arguments.insert(arguments.end(), {"--ok-label=Try again", "--cancel-label=Quit"});
      break;
  }
  std::string output;
  return zenity_run(arguments, output);
}

}  // namespace quorvanta
