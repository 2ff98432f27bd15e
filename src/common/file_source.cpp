#include "common/file_source.h"

#include <cstring>
#include <optional>
#include <utility>

#include "common/error.h"
#include "common/file_faults.h"
#include "common/limits.h"
#include "common/memory_rule.h"
#include "platform/platform.h"

namespace quorvanta {

namespace detail {
FileFaultHook file_fault_hook = nullptr;
}

ScopedFileFaults::ScopedFileFaults(FileFaultHook hook) : previous_(detail::file_fault_hook) {
  detail::file_fault_hook = hook;
}

ScopedFileFaults::~ScopedFileFaults() { detail::file_fault_hook = previous_; }

std::unique_ptr<FileSource> FileSource::open(const std::string& path, FileAccess access) {
  if (file_fault(FileOp::open_input, path)) return nullptr;
  std::FILE* stream = platform::open_read(path);
  if (stream == nullptr) return nullptr;
  return adopt(stream, path, access);
}

std::unique_ptr<FileSource> FileSource::adopt(std::FILE* stream, std::string name, FileAccess access) {
  std::int64_t end = platform::seek_end(stream) ? platform::tell(stream) : -1;
  if (end < 0) {
    std::fclose(stream);
    return nullptr;
  }
  std::unique_ptr<FileSource> source(new FileSource(stream, std::move(name), static_cast<std::uint64_t>(end)));
  if (access == FileAccess::whole) source->take_whole();
  return source;
}

FileSource::FileSource(std::FILE* stream, std::string name, std::uint64_t size)
    : stream_(stream), name_(std::move(name)), size_(size) {}

FileSource::~FileSource() {
  platform::unmap_file(mapping_);
  std::fclose(stream_);
}

// Mapped, the file costs neither a copy nor fresh memory to be cleared:
// its pages come straight from the system's cache as they are touched.
void FileSource::take_whole() {
  // A file too large to be patched is refused by its size before a byte of
  // it is read: it is not worth mapping or copying first.
  if (size_ == 0 || size_ >= kMaxFileSize) return;
  if (platform::mapping_guard_active()) {
    if (std::optional<platform::FileMapping> mapping = platform::map_file(stream_, size_)) {
      mapping_ = *mapping;
      bytes_ = mapping_.bytes;
      return;
    }
  }
  if (!memory_can_hold(size_)) return;
  auto held = std::make_unique_for_overwrite<std::uint8_t[]>(static_cast<std::size_t>(size_));
  // A file that can't be read whole now is read on demand, where the
  // reader that meets the failure names it.
  if (read_at(0, held.get(), static_cast<std::size_t>(size_)) != size_) return;
  held_ = std::move(held);
  bytes_ = held_.get();
}

std::size_t FileSource::read_at(std::uint64_t offset, void* buffer, std::size_t length) {
  if (offset >= size_ || length == 0) return 0;
  if (file_fault(FileOp::read, name_)) return 0;
  if (length > size_ - offset) length = static_cast<std::size_t>(size_ - offset);
  if (bytes_ == nullptr) return platform::read_at(stream_, offset, buffer, length);
  std::memcpy(buffer, bytes_ + offset, length);
  // Zeros that stand in for bytes the file lost are no bytes of it.
  if (mapped() && cut_short()) return 0;
  return length;
}

// A mapped file cut short reads as zeros past its new end: in its last page
// without a fault, in the pages after it through the guard.
bool FileSource::cut_short() const {
  if (platform::mapping_guard_hit(mapping_)) return true;
  const std::int64_t end = platform::seek_end(stream_) ? platform::tell(stream_) : -1;
  return end < 0 || static_cast<std::uint64_t>(end) < size_;
}

void FileSource::check_unchanged() const {
  if (mapped() && cut_short()) throw_error(ErrorCode::input_changed, ErrorDetail::source_changed, name_);
}

}  // namespace quorvanta
