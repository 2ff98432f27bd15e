// Test seam of the file layer: faults injected at chosen file operations.
//
// While a `ScopedFileFaults` lives, every file operation of the sources and
// sinks in common/ asks its hook whether it should fail, so a test can fail
// any open, read, write, flush, sync, close, link or rename of a whole run.
// `path` is the file's path as chosen. `link` is the naming of an unnamed
// temporary file just before it is renamed into place (asked only where
// the platform has such files). Reads are asked once per read of the
// file, never per byte.
#pragma once

#include <string>

namespace quorvanta {

enum class FileOp { open_input, create_output, read, write, flush, sync, close, rename, link };
inline constexpr int kFileOpCount = 9;

using FileFaultHook = bool (*)(FileOp op, const std::string& path);

// Installs `hook` for its lifetime (one at a time; the one it replaces comes
// back when it ends).
class ScopedFileFaults {
 public:
  explicit ScopedFileFaults(FileFaultHook hook);
  ~ScopedFileFaults();
  ScopedFileFaults(const ScopedFileFaults&) = delete;
  ScopedFileFaults& operator=(const ScopedFileFaults&) = delete;

 private:
  FileFaultHook previous_;
};

namespace detail {
extern FileFaultHook file_fault_hook;
}

// True when the hook in place says `op` on `path` fails.
inline bool file_fault(FileOp op, const std::string& path) {
  return detail::file_fault_hook != nullptr && detail::file_fault_hook(op, path);
}

}  // namespace quorvanta
