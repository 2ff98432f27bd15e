// POSIX file mappings and the SIGBUS guard.
#include <atomic>
#include <csignal>
#include <cstring>
#include <sys/mman.h>
#include <unistd.h>

#include "platform/mapping.h"

namespace quorvanta::platform {
namespace {

// The registry is read by the signal handler, so it holds only whole
// words, published with release and read with acquire.
struct Guarded {
  std::atomic<bool> claimed{false};
  std::atomic<std::uintptr_t> begin{0};
  std::atomic<std::uintptr_t> end{0};  // 0: a free slot
  std::atomic<bool> hit{false};
};
constexpr int kSlots = 64;
Guarded guarded[kSlots];
static_assert(std::atomic<std::uintptr_t>::is_always_lock_free && std::atomic<bool>::is_always_lock_free);

#if defined(MAP_POPULATE)
// The pages are set up in one go rather than one fault at a time as they
// are first touched; a file that is read is read nearly whole.
constexpr int kPopulate = MAP_POPULATE;
#else
constexpr int kPopulate = 0;
#endif

std::atomic<bool> guard_installed{false};
std::uintptr_t page_size = 4096;
struct sigaction before_guard {};

// Async-signal-safe: atomics, mmap, sigaction.
extern "C" void on_bus_error(int signal_number, siginfo_t* info, void*) {
  const auto address = reinterpret_cast<std::uintptr_t>(info->si_addr);
  for (Guarded& slot : guarded) {
    const std::uintptr_t end = slot.end.load(std::memory_order_acquire);
    if (end == 0 || address < slot.begin.load(std::memory_order_acquire) || address >= end) continue;
    const std::uintptr_t page = address / page_size * page_size;
    void* zeros =
        mmap(reinterpret_cast<void*>(page), page_size, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
    if (zeros == MAP_FAILED) break;
    slot.hit.store(true, std::memory_order_release);
    return;
  }
  // Not a page of ours: the fault, raised again as the access is retried,
  // goes where it would have gone without the guard.
  sigaction(signal_number, &before_guard, nullptr);
}

int guard_add(const void* base, std::size_t size) {
  for (int i = 0; i < kSlots; ++i) {
    Guarded& slot = guarded[i];
    bool free = false;
    if (!slot.claimed.compare_exchange_strong(free, true, std::memory_order_acq_rel)) continue;
    // `end` set last: the handler never sees half a slot.
    slot.hit.store(false, std::memory_order_relaxed);
    slot.begin.store(reinterpret_cast<std::uintptr_t>(base), std::memory_order_release);
    slot.end.store(reinterpret_cast<std::uintptr_t>(base) + size, std::memory_order_release);
    return i;
  }
  return -1;
}

}  // namespace

std::optional<FileMapping> map_file(std::FILE* stream, std::uint64_t size) {
  if (size == 0 || size > SIZE_MAX) return std::nullopt;
  void* bytes = mmap(nullptr, static_cast<std::size_t>(size), PROT_READ, MAP_SHARED | kPopulate, fileno(stream), 0);
  if (bytes == MAP_FAILED) return std::nullopt;
  FileMapping mapping;
  mapping.bytes = static_cast<const std::uint8_t*>(bytes);
  mapping.size = static_cast<std::size_t>(size);
  mapping.guard_slot = guard_add(bytes, mapping.size);
  if (mapping.guard_slot < 0) {
    // More mappings than the guard keeps: this one is not safe to read.
    munmap(bytes, mapping.size);
    return std::nullopt;
  }
  return mapping;
}

void unmap_file(FileMapping& mapping) {
  if (mapping.bytes == nullptr) return;
  munmap(const_cast<std::uint8_t*>(mapping.bytes), mapping.size);
  if (mapping.guard_slot >= 0) {
    guarded[mapping.guard_slot].end.store(0, std::memory_order_release);
    guarded[mapping.guard_slot].claimed.store(false, std::memory_order_release);
  }
  mapping = FileMapping{};
}

void mapping_guard_install() {
  if (guard_installed.exchange(true)) return;
  page_size = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  struct sigaction action {};
  action.sa_sigaction = on_bus_error;
  action.sa_flags = SA_SIGINFO;
  sigemptyset(&action.sa_mask);
  sigaction(SIGBUS, &action, &before_guard);
}

bool mapping_guard_active() { return guard_installed.load(); }

bool mapping_guard_hit(const FileMapping& mapping) {
  return mapping.guard_slot >= 0 && guarded[mapping.guard_slot].hit.load(std::memory_order_acquire);
}

}  // namespace quorvanta::platform
