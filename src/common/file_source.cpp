#include "common/file_source.h"

#include <utility>

#include "common/file_faults.h"
#include "platform/platform.h"

namespace quorvanta {

namespace detail {
FileFaultHook file_fault_hook = nullptr;
}

ScopedFileFaults::ScopedFileFaults(FileFaultHook hook) : previous_(detail::file_fault_hook) {
  detail::file_fault_hook = hook;
}

ScopedFileFaults::~ScopedFileFaults() { detail::file_fault_hook = previous_; }

std::unique_ptr<FileSource> FileSource::open(const std::string& path) {
  if (file_fault(FileOp::open_input, path)) return nullptr;
  std::FILE* stream = platform::open_read(path);
  if (stream == nullptr) return nullptr;
  return adopt(stream, path);
}

std::unique_ptr<FileSource> FileSource::adopt(std::FILE* stream, std::string name) {
  std::int64_t end = platform::seek_end(stream) ? platform::tell(stream) : -1;
  if (end < 0) {
    std::fclose(stream);
    return nullptr;
  }
  return std::unique_ptr<FileSource>(new FileSource(stream, std::move(name), static_cast<std::uint64_t>(end)));
}

FileSource::FileSource(std::FILE* stream, std::string name, std::uint64_t size)
    : stream_(stream), name_(std::move(name)), size_(size) {}

FileSource::~FileSource() { std::fclose(stream_); }

std::size_t FileSource::read_at(std::uint64_t offset, void* buffer, std::size_t length) {
  if (offset >= size_ || length == 0) return 0;
  if (file_fault(FileOp::read, name_)) return 0;
  if (length > size_ - offset) length = static_cast<std::size_t>(size_ - offset);
  return platform::read_at(stream_, offset, buffer, length);
}

}  // namespace quorvanta
