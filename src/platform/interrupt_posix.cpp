// POSIX signals that end the process remove the registered files first.
#include "platform/interrupt.h"

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <pthread.h>
#include <unistd.h>

namespace quorvanta::platform {
namespace {

constexpr int kCleanupSignals[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGPIPE};

// The handler may run between any two instructions of the rest of the
// program, so it only ever reads whole pointers to strings that are complete
// before they are published and freed only after they are withdrawn.
constexpr int kSlots = 32;
std::atomic<char*> registered[kSlots];
static_assert(std::atomic<char*>::is_always_lock_free);

// Each thread holds the signals back for itself (a program that embeds the
// library may create outputs on several threads at once).
thread_local int deferral_depth = 0;
thread_local sigset_t mask_before_deferral;

sigset_t cleanup_signal_set() {
  sigset_t set;
  sigemptyset(&set);
  for (int signal_number : kCleanupSignals) sigaddset(&set, signal_number);
  return set;
}

// Async-signal-safe throughout: unlink, sigaction, raise, sigprocmask.
extern "C" void remove_registered_and_end(int signal_number) {
  for (std::atomic<char*>& slot : registered) {
    const char* path = slot.load(std::memory_order_acquire);
    if (path != nullptr) unlink(path);
  }
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  sigemptyset(&default_action.sa_mask);
  sigaction(signal_number, &default_action, nullptr);
  // The signal is held back while its handler runs; raised now, it is
  // acted on with its default action as soon as it is let through.
  raise(signal_number);
  sigset_t this_signal;
  sigemptyset(&this_signal);
  sigaddset(&this_signal, signal_number);
  sigprocmask(SIG_UNBLOCK, &this_signal, nullptr);
  _exit(128 + signal_number);
}

}  // namespace

void interrupt_cleanup_install() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  struct sigaction action {};
  action.sa_handler = remove_registered_and_end;
  action.sa_mask = cleanup_signal_set();
  for (int signal_number : kCleanupSignals) {
    struct sigaction before {};
    if (sigaction(signal_number, nullptr, &before) != 0 || before.sa_handler == SIG_IGN) continue;
    sigaction(signal_number, &action, nullptr);
  }
  std::signal(SIGXFSZ, SIG_IGN);
}

void broken_pipe_fails_writes() { std::signal(SIGPIPE, SIG_IGN); }

int interrupt_cleanup_add(const std::string& path) {
  char* copy = static_cast<char*>(std::malloc(path.size() + 1));
  if (copy == nullptr) return -1;
  std::memcpy(copy, path.c_str(), path.size() + 1);
  // A slot is taken only if it is still empty when taken: another thread
  // may be registering a file at the same moment.
  for (int slot = 0; slot < kSlots; ++slot) {
    char* empty = nullptr;
    if (registered[slot].compare_exchange_strong(empty, copy, std::memory_order_acq_rel)) return slot;
  }
  std::free(copy);
  return -1;
}

void interrupt_cleanup_remove(int& slot) {
  if (slot < 0 || slot >= kSlots) return;
  std::free(registered[slot].exchange(nullptr, std::memory_order_acq_rel));
  slot = -1;
}

InterruptDeferral::InterruptDeferral() {
  if (deferral_depth++ > 0) return;
  sigset_t set = cleanup_signal_set();
  pthread_sigmask(SIG_BLOCK, &set, &mask_before_deferral);
}

InterruptDeferral::~InterruptDeferral() {
  if (--deferral_depth > 0) return;
  pthread_sigmask(SIG_SETMASK, &mask_before_deferral, nullptr);
}

}  // namespace quorvanta::platform
