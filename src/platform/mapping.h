// Whole files mapped into memory for reading, and the guard that keeps a
// mapped file cut short by another process from crashing the tool.
//
// On POSIX a page of a mapping past the end of a file that was truncated
// after it was mapped raises SIGBUS when it is touched. While the guard is
// installed, such a fault in a registered mapping is answered by putting a
// page of zeros in the lost page's place and noting the hit on the mapping;
// the access then goes on, and whoever reads the mapping asks
// `mapping_guard_hit` before it trusts what it read. A fault anywhere else
// is left to the signal's default action. On Windows a file with a mapped
// view can't be cut short, and no guard is needed.
//
// The guard is a process-wide signal handler: only the front ends that own
// their process install it (a library must not), and files are mapped only
// where it is installed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>

namespace quorvanta::platform {

struct FileMapping {
  const std::uint8_t* bytes = nullptr;
  std::size_t size = 0;
  void* handle = nullptr;  // the platform's own (the mapping object on Windows)
  int guard_slot = -1;     // its entry in the guard's registry; -1: none
};

// The first `size` bytes of the open file `stream` mapped read-only, and
// registered with the guard; nullopt when they can't be mapped (no address
// space for them, a file that can't be mapped) or `size` is 0.
std::optional<FileMapping> map_file(std::FILE* stream, std::uint64_t size);
// Unmaps and forgets a mapping `map_file` made.
void unmap_file(FileMapping& mapping);

// Installs the guard once; later calls do nothing.
void mapping_guard_install();
// True where mapped files are safe to read: the guard is installed, or the
// platform needs none.
bool mapping_guard_active();
// True when a page of `mapping` was found gone since it was mapped: the
// file was cut short, and zeros stand where its bytes were.
bool mapping_guard_hit(const FileMapping& mapping);

}  // namespace quorvanta::platform
