// Runs a command and writes the peaks of its memory to a file, for the
// benchmark's tables:
//
//   bench_peak_memory OUT COMMAND [ARGS...]
//
// OUT gets one line "RSS ANON", both in KiB:
//   RSS   the peak resident size, the kernel's high-water mark (what
//         /usr/bin/time reports): pages of input files the command maps
//         count in it, although they are the page cache's and no other
//         program is short of them;
//   ANON  the peak of its anonymous memory (heap, stacks, buffers: what it
//         allocates itself), read from /proc every millisecond while it runs
//         and once more when it exits.
// The kernel keeps no high-water mark of the anonymous part alone, hence the
// samples. To read the last one while the command's memory is still there,
// the command is traced (ptrace) just to be stopped at its exit; it runs at
// full speed otherwise. Where tracing is not allowed the samples stand alone.
//
// The exit status is the command's, or 128 + the signal that ended it.
#include <fcntl.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>

namespace {

// The anonymous resident memory of `pid` in KiB, from /proc/PID/statm
// (resident minus shared, both in pages: the file-backed and shared memory
// are the shared part), or -1 when the process is gone.
long anon_kib(int statm_fd, long page_kib) {
  char text[256];
  ssize_t got = pread(statm_fd, text, sizeof text - 1, 0);
  if (got <= 0) return -1;
  text[got] = '\0';
  long size = 0, resident = 0, shared = 0;
  if (std::sscanf(text, "%ld %ld %ld", &size, &resident, &shared) != 3) return -1;
  return (resident - shared) * page_kib;
}

void keep_larger(std::atomic<long>& peak, long value) {
  long seen = peak.load();
  while (value > seen && !peak.compare_exchange_weak(seen, value)) {
  }
}

bool is_stop_signal(int signal) {
  return signal == SIGSTOP || signal == SIGTSTP || signal == SIGTTIN || signal == SIGTTOU;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: bench_peak_memory OUT COMMAND [ARGS...]\n");
    return 2;
  }
  const pid_t child = fork();
  if (child < 0) {
    std::perror("bench_peak_memory: fork");
    return 2;
  }
  if (child == 0) {
    ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);  // refused: the samples alone count
    execvp(argv[2], argv + 2);
    std::perror(argv[2]);
    _exit(127);
  }

  const long page_kib = sysconf(_SC_PAGESIZE) / 1024;
  const std::string statm_path = "/proc/" + std::to_string(child) + "/statm";
  const int statm_fd = open(statm_path.c_str(), O_RDONLY | O_CLOEXEC);
  std::atomic<long> peak_anon{0};
  std::mutex mutex;
  std::condition_variable wake;
  bool done = false;
  // The sampler waits on `wake` between samples, so that the end of the
  // command ends it at once, and the time taken is the command's.
  std::thread sampler([&] {
    std::unique_lock<std::mutex> lock(mutex);
    while (!done && statm_fd >= 0) {
      keep_larger(peak_anon, anon_kib(statm_fd, page_kib));
      wake.wait_for(lock, std::chrono::milliseconds(1));
    }
  });

  int status = 0;
  struct rusage usage {};
  bool options_set = false;
  for (;;) {
    if (wait4(child, &status, 0, &usage) < 0) {
      if (errno == EINTR) continue;
      std::perror("bench_peak_memory: wait4");
      status = 0;
      break;
    }
    if (!WIFSTOPPED(status)) break;
    const int signal = WSTOPSIG(status);
    const int event = status >> 16;
    int deliver = 0;
    if (signal == SIGTRAP && event == PTRACE_EVENT_EXIT) {
      if (statm_fd >= 0) keep_larger(peak_anon, anon_kib(statm_fd, page_kib));
    } else if (signal == SIGTRAP && event == PTRACE_EVENT_EXEC) {
      // A wrapper script starting the real program: nothing to do.
    } else if (signal == SIGTRAP && !options_set) {
      // The stop after the first exec: from here on, stop at the exit (and
      // at a further exec, which would otherwise stop with a bare SIGTRAP).
      ptrace(PTRACE_SETOPTIONS, child, nullptr, PTRACE_O_TRACEEXIT | PTRACE_O_TRACEEXEC | PTRACE_O_EXITKILL);
      options_set = true;
    } else if (!is_stop_signal(signal)) {
      deliver = signal;
    }
    ptrace(PTRACE_CONT, child, nullptr, deliver);
  }
  {
    std::lock_guard<std::mutex> lock(mutex);
    done = true;
  }
  wake.notify_one();
  sampler.join();
  if (statm_fd >= 0) close(statm_fd);

  FILE* out = std::fopen(argv[1], "w");
  if (out == nullptr || std::fprintf(out, "%ld %ld\n", usage.ru_maxrss, peak_anon.load()) < 0 ||
      std::fclose(out) != 0) {
    std::perror(argv[1]);
    return 2;
  }
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 2;
}
