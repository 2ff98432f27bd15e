/*
 * Runs the program under test as a child process and returns its exit status and output. One path
 * captures stdout and stderr in separate files and can feed stdin from a thread; the other puts
 * the child on a pseudo-terminal and collects both streams as one text. Both wait for the child
 * under a deadline, and a status of -1 stands for a timeout, a failed wait or death by a signal.
 */
#include "program_runner.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sstream>
#include <stdexcept>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace quorvanta::testing {
namespace {

// A terminal run applies this limit twice, first to reading and then to waiting, so it can last
// about 120 seconds.
constexpr auto kDeadline = std::chrono::seconds(60);

std::string program() {
  const char* bin = std::getenv("QUORVANTA_BIN");
  if (bin == nullptr) throw std::runtime_error("QUORVANTA_BIN is not set");
  return std::string(bin) + "/quorvanta";
}

// Replaces the child's process image, or ends it with 127 if chdir or execv fails. The path is
// used after chdir, so a relative QUORVANTA_BIN is resolved from folder.
[[noreturn]] void exec_program(const std::vector<std::string>& args, const std::string& folder) {
  std::string path = program();
  std::vector<char*> argv;
  argv.push_back(path.data());
  std::vector<std::string> copies = args;
  for (std::string& arg : copies) argv.push_back(arg.data());
  argv.push_back(nullptr);
  if (chdir(folder.c_str()) == 0) execv(path.c_str(), argv.data());
  _exit(127);
}

int wait_with_deadline(pid_t child) {
  auto deadline = std::chrono::steady_clock::now() + kDeadline;
  int status = 0;
  for (;;) {
    pid_t done = waitpid(child, &status, WNOHANG);
    if (done == child) break;
    if (done < 0 && errno != EINTR) return -1;
    if (std::chrono::steady_clock::now() > deadline) {
      kill(child, SIGKILL);
      // Reaps the killed child, which would otherwise stay behind as a zombie.
      waitpid(child, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

RunResult run_quorvanta(const std::vector<std::string>& args, const std::string& folder, RunOptions options) {
  // The outputs go to files, so a chatty program can never block on a full
  // pipe while the test waits for it.
  std::string out_path = folder + "/.stdout";
  std::string err_path = folder + "/.stderr";
  int input_pipe[2] = {-1, -1};
  if (options.input != nullptr && pipe(input_pipe) != 0) throw std::runtime_error("pipe failed");
  pid_t child = fork();
  if (child < 0) throw std::runtime_error("fork failed");
  if (child == 0) {
    int in = options.input != nullptr ? input_pipe[0] : open("/dev/null", O_RDONLY);
    // Opened before the change of folder and of user, so a relative folder means the same as in
    // the parent, and the unprivileged user needs no write access here.
    int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (in < 0 || out < 0 || err < 0) _exit(126);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    // While the child held this write end itself, its stdin would never reach end of file.
    if (options.input != nullptr) close(input_pipe[1]);
    constexpr uid_t kNobody = 65534;
    // The group goes first, because after setuid the process may no longer change it.
    if (options.unprivileged && geteuid() == 0 && (setgid(kNobody) != 0 || setuid(kNobody) != 0)) _exit(125);
    exec_program(args, folder);
  }
  std::thread writer;
  if (options.input != nullptr) {
    // With no reader left in the parent, a blocked write fails once the child exits instead of
    // hanging.
    close(input_pipe[0]);
    // Written while the program runs: it may read it all before it starts
    // its work, or refuse at once and never read (the write then fails).
    signal(SIGPIPE, SIG_IGN);
    writer = std::thread([fd = input_pipe[1], input = options.input] {
      const char* next = input->data();
      std::size_t left = input->size();
      while (left > 0) {
        ssize_t put = write(fd, next, left);
        if (put <= 0) break;
        next += put;
        left -= static_cast<std::size_t>(put);
      }
      close(fd);
    });
  }
  RunResult result;
  result.status = wait_with_deadline(child);
  // Joined after the wait, as the child's exit is what releases a writer stuck on a full pipe. The
  // caller's input must stay alive until here.
  if (writer.joinable()) writer.join();
  result.out = slurp(out_path);
  result.err = slurp(err_path);
  unlink(out_path.c_str());
  unlink(err_path.c_str());
  return result;
}

RunResult run_quorvanta_on_terminal(const std::vector<std::string>& args, const std::string& folder) {
  int master = -1;
  pid_t child = forkpty(&master, nullptr, nullptr, nullptr);
  if (child < 0) throw std::runtime_error("forkpty failed");
  if (child == 0) exec_program(args, folder);
  RunResult result;
  auto deadline = std::chrono::steady_clock::now() + kDeadline;
  char buffer[4096];
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd ready{master, POLLIN, 0};
    // The 100 ms timeout lets a silent program still meet the deadline check.
    if (poll(&ready, 1, 100) <= 0) continue;
    ssize_t got = read(master, buffer, sizeof buffer);
    if (got <= 0) break;  // the program ended and the terminal closed
    result.out.append(buffer, static_cast<std::size_t>(got));
  }
  // Closing the master hangs up the terminal, which signals a child still running after the read
  // deadline.
  close(master);
  result.status = wait_with_deadline(child);
  return result;
}

}  // namespace quorvanta::testing
