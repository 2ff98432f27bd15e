#include "common/file.h"

#include <array>
#include <cstring>
#include <utility>

#include "common/console.h"
#include "platform/interrupt.h"
#include "platform/platform.h"

namespace quorvanta {
namespace {

File* pending_head = nullptr;

bool injected(FileOp op, const std::string& path) {
  return detail::file_fault_hook != nullptr && detail::file_fault_hook(op, path);
}

constexpr std::size_t kOutputBufferSize = 256 * 1024;

constexpr const char* kWriteFailed = "Can't write \"%s\" (is the disk full?). Nothing was saved.\n";
constexpr const char* kSyncFailed = "Can't save \"%s\" to the disk. Nothing was saved.\n";
constexpr const char* kRenameFailed = "Can't put the new file in place at \"%s\"; it was left as it was.\n";

}  // namespace

// Inputs are read in blocks of kSize bytes at multiples of kSize, and the
// last kCount blocks read are kept, least recently used taken over first.
// Copies from scattered places of an old file, mostly close to the last
// one, then find their bytes in memory, and a file read from front to back
// costs one call to the system per block. A read of a block or more goes
// straight to the caller's buffer. Memory: at most kCount x kSize bytes per
// input, whatever the file's size.
struct File::ReadWindows {
  static constexpr std::size_t kCount = 16;
  static constexpr std::size_t kSize = 64 * 1024;
  struct Window {
    std::unique_ptr<unsigned char[]> bytes;
    std::uint64_t start = 0;
    std::size_t size = 0;  // 0: holds nothing
    std::uint64_t last_use = 0;
  };
  std::array<Window, kCount> window;
  std::size_t current = 0;  // the window used last
  std::uint64_t uses = 0;

  void forget() {
    for (Window& w : window) w.size = 0;
  }
};

namespace detail {
FileFaultHook file_fault_hook = nullptr;
}

void file_set_fault_hook(FileFaultHook hook) { detail::file_fault_hook = hook; }

File::File() = default;

File::File(File&& other) noexcept { *this = std::move(other); }

File& File::operator=(File&& other) noexcept {
  if (this == &other) return *this;
  discard();
  if (stream_ != nullptr) std::fclose(stream_);
  other.unlink_pending();
  stream_ = std::exchange(other.stream_, nullptr);
  path_ = std::move(other.path_);
  target_ = std::move(other.target_);
  temp_path_ = std::move(other.temp_path_);
  cleanup_slot_ = std::exchange(other.cleanup_slot_, -1);
  windows_ = std::move(other.windows_);
  position_ = std::exchange(other.position_, 0);
  read_next_ = std::exchange(other.read_next_, nullptr);
  read_end_ = std::exchange(other.read_end_, nullptr);
  output_buffer_ = std::move(other.output_buffer_);
  reference_ = std::exchange(other.reference_, nullptr);
  reference_differs_ = std::exchange(other.reference_differs_, false);
  pending_ = std::exchange(other.pending_, false);
  if (pending_) link_pending();
  return *this;
}

File::~File() { close(); }

File File::open_input(const std::string& path) {
  File file;
  file.path_ = path;
  if (injected(FileOp::open_input, path)) return file;
  file.stream_ = platform::open_read(path);
  if (file.stream_ != nullptr) file.windows_ = std::make_unique<ReadWindows>();
  return file;
}

File File::create_output(const std::string& path) {
  File file;
  file.path_ = path;
  if (path.empty() || injected(FileOp::create_output, path)) return file;
  platform::interrupt_cleanup_install();
  std::optional<std::string> target = platform::resolve_output_path(path);
  if (!target) return file;
  file.target_ = std::move(*target);
  // Only a regular file (or a new one) is replaced by a file: a folder
  // can't be, and a device, FIFO or socket is no file whose content the job
  // makes. Refused now, as opening it for writing would be, not when the
  // finished job is renamed into its place.
  const platform::PathKind kind = platform::path_kind(file.target_);
  if (kind == platform::PathKind::folder || kind == platform::PathKind::special ||
      kind == platform::PathKind::link_loop) {
    return file;
  }
  platform::InterruptDeferral defer;
  std::optional<platform::TempFile> temp = platform::create_temp_beside(file.target_);
  if (!temp) return file;
  file.stream_ = temp->stream;
  // Records are written a few bytes at a time: a large buffer turns them
  // into few calls to the system.
  file.output_buffer_ = std::make_unique_for_overwrite<char[]>(kOutputBufferSize);
  std::setvbuf(file.stream_, file.output_buffer_.get(), _IOFBF, kOutputBufferSize);
  file.temp_path_ = std::move(temp->path);
  file.remember_temp_name();
  file.pending_ = true;
  file.link_pending();
  return file;
}

// The bytes from `position` on that a window holds (refilled when none
// does), `available` of them; nullptr at the end of the file or when the
// read fails.
const unsigned char* File::window_at(std::uint64_t position, std::size_t& available) {
  ReadWindows& windows = *windows_;
  const std::uint64_t start = position / ReadWindows::kSize * ReadWindows::kSize;
  ReadWindows::Window* use = &windows.window[windows.current];
  if (use->size == 0 || use->start != start) {
    use = nullptr;
    std::size_t oldest = 0;
    for (std::size_t i = 0; i < ReadWindows::kCount; ++i) {
      ReadWindows::Window& w = windows.window[i];
      if (w.size != 0 && w.start == start) {
        use = &w;
        windows.current = i;
        break;
      }
      if (w.last_use < windows.window[oldest].last_use) oldest = i;
    }
    if (use == nullptr) {
      use = &windows.window[oldest];
      windows.current = oldest;
      if (!use->bytes) use->bytes = std::make_unique_for_overwrite<unsigned char[]>(ReadWindows::kSize);
      use->start = start;
      use->size = platform::read_at(stream_, start, use->bytes.get(), ReadWindows::kSize);
    }
  }
  if (position - start >= use->size) return nullptr;  // the end of the file, or a failed read
  use->last_use = ++windows.uses;
  const auto offset = static_cast<std::size_t>(position - start);
  available = use->size - offset;
  return use->bytes.get() + offset;
}

std::size_t File::read(void* buffer, std::size_t size) {
  read_next_ = read_end_ = nullptr;
  if (stream_ == nullptr || size == 0) return 0;
  if (injected(FileOp::read, path_)) return 0;
  if (!windows_) return std::fread(buffer, 1, size, stream_);
  auto* out = static_cast<unsigned char*>(buffer);
  std::size_t done = 0;
  while (done < size) {
    if (size - done >= ReadWindows::kSize && position_ % ReadWindows::kSize == 0) {
      const std::size_t got = platform::read_at(stream_, position_, out + done, size - done);
      done += got;
      position_ += got;
      break;
    }
    std::size_t available = 0;
    const unsigned char* bytes = window_at(position_, available);
    if (bytes == nullptr) break;
    const std::size_t take = std::min(available, size - done);
    std::memcpy(out + done, bytes, take);
    done += take;
    position_ += take;
    if (take < available) break;
    // A short block is the end of the file.
    if (position_ % ReadWindows::kSize != 0) break;
  }
  return done;
}

int File::read_byte_slowly() {
  read_next_ = read_end_ = nullptr;
  if (stream_ == nullptr || injected(FileOp::read, path_)) return -1;
  if (!windows_) {
    int byte = std::getc(stream_);
    return byte == EOF ? -1 : byte;
  }
  std::size_t available = 0;
  const unsigned char* bytes = window_at(position_, available);
  if (bytes == nullptr) return -1;
  ++position_;
  read_next_ = bytes + 1;
  read_end_ = bytes + available;
  return *bytes;
}

File File::compare_with(File& reference) {
  File file;
  file.path_ = reference.path_;
  file.reference_ = &reference;
  file.reference_differs_ = !reference.seek(0);
  return file;
}

bool File::matches_reference() {
  return reference_ != nullptr && !reference_differs_ && reference_->read_byte() == -1;
}

void File::compare(const void* data, std::size_t size) {
  const auto* bytes = static_cast<const unsigned char*>(data);
  unsigned char piece[4096];
  while (size > 0 && !reference_differs_) {
    const std::size_t n = std::min(size, sizeof piece);
    if (reference_->read(piece, n) != n || std::memcmp(piece, bytes, n) != 0) reference_differs_ = true;
    bytes += n;
    size -= n;
  }
}

void File::write(const void* data, std::size_t size) {
  if (size == 0) return;
  if (reference_ != nullptr) return compare(data, size);
  if (!pending_ || injected(FileOp::write, path_) || std::fwrite(data, 1, size, stream_) != size) {
    discard();
    fatal(kWriteFailed, path_.c_str());
  }
}

void File::write_byte(std::uint8_t byte) {
  if (reference_ != nullptr) return compare(&byte, 1);
  if (!pending_ || injected(FileOp::write, path_) || std::putc(byte, stream_) == EOF) {
    discard();
    fatal(kWriteFailed, path_.c_str());
  }
}

bool File::seek(std::uint64_t offset) {
  if (stream_ == nullptr || injected(FileOp::seek, path_)) return false;
  if (!windows_) return platform::seek(stream_, offset);
  // Every read says where it reads: nothing to tell the system. A position
  // past the end reads as the end of the file.
  if (offset > static_cast<std::uint64_t>(INT64_MAX)) return false;
  if (offset != position_) read_next_ = read_end_ = nullptr;
  position_ = offset;
  return true;
}

std::optional<std::uint64_t> File::measure_size() {
  if (stream_ == nullptr || injected(FileOp::seek, path_) || !platform::seek_end(stream_)) return std::nullopt;
  std::int64_t end = platform::tell(stream_);
  if (end < 0) return std::nullopt;
  if (windows_) {
    // The file may have changed since the windows were read: they start
    // afresh, so what is read agrees with the size just measured.
    windows_->forget();
    read_next_ = read_end_ = nullptr;
    position_ = static_cast<std::uint64_t>(end);
  }
  return static_cast<std::uint64_t>(end);
}

std::optional<std::uint64_t> File::tell() {
  if (stream_ == nullptr) return std::nullopt;
  if (windows_) return position_;
  std::int64_t position = platform::tell(stream_);
  if (position < 0) return std::nullopt;
  return static_cast<std::uint64_t>(position);
}

File File::read_back() {
  File copy;
  copy.path_ = path_;
  if (!pending_ || stream_ == nullptr) return copy;
  if (injected(FileOp::flush, path_) || std::fflush(stream_) != 0) {
    discard();
    fatal(kWriteFailed, path_.c_str());
  }
  if (injected(FileOp::open_input, path_)) return copy;
  copy.stream_ = platform::reopen_read(stream_, temp_path_);
  if (copy.stream_ != nullptr) copy.windows_ = std::make_unique<ReadWindows>();
  return copy;
}

void File::commit() {
  if (!pending_) return;
  if (injected(FileOp::flush, path_) || std::fflush(stream_) != 0) {
    discard();
    fatal(kWriteFailed, path_.c_str());
  }
  if (injected(FileOp::sync, path_) || !platform::sync_file(stream_)) {
    discard();
    fatal(kSyncFailed, path_.c_str());
  }
  if (temp_path_.empty()) {
    bool named = !injected(FileOp::link, path_);
    if (named) {
      platform::InterruptDeferral defer;
      platform::TempFile temp{stream_, {}};
      named = platform::name_temp(temp, target_);
      temp_path_ = std::move(temp.path);
      remember_temp_name();
    }
    if (!named) {
      discard();
      fatal(kRenameFailed, path_.c_str());
    }
  }
  bool close_failed = injected(FileOp::close, path_);
  close_failed = std::fclose(std::exchange(stream_, nullptr)) != 0 || close_failed;
  if (close_failed) {
    discard();
    fatal(kSyncFailed, path_.c_str());
  }
  bool renamed = !injected(FileOp::rename, path_);
  if (renamed) {
    platform::InterruptDeferral defer;
    renamed = platform::replace_file(temp_path_, target_);
    if (renamed) {
      platform::interrupt_cleanup_remove(cleanup_slot_);
      temp_path_.clear();
    }
  }
  if (!renamed) {
    discard();
    fatal(kRenameFailed, path_.c_str());
  }
  unlink_pending();
  pending_ = false;
}

void File::close() {
  discard();
  if (stream_ != nullptr) std::fclose(std::exchange(stream_, nullptr));
  windows_.reset();
  position_ = 0;
  read_next_ = read_end_ = nullptr;
}

void File::discard() {
  if (!pending_) return;
  platform::InterruptDeferral defer;
  // Closed first: Windows can't remove a file that is still open.
  if (stream_ != nullptr) std::fclose(std::exchange(stream_, nullptr));
  if (!temp_path_.empty()) platform::remove_file(temp_path_);
  platform::interrupt_cleanup_remove(cleanup_slot_);
  temp_path_.clear();
  unlink_pending();
  pending_ = false;
}

// Called with interrupts deferred, right after the temporary file got its
// name, so that no interrupt finds it named but unregistered.
void File::remember_temp_name() {
  if (!temp_path_.empty()) cleanup_slot_ = platform::interrupt_cleanup_add(temp_path_);
}

void File::discard_all_pending() {
  while (pending_head != nullptr) pending_head->discard();
}

void File::link_pending() {
  prev_pending_ = nullptr;
  next_pending_ = pending_head;
  if (pending_head != nullptr) pending_head->prev_pending_ = this;
  pending_head = this;
}

void File::unlink_pending() {
  if (!pending_) return;
  if (prev_pending_ != nullptr) prev_pending_->next_pending_ = next_pending_;
  else if (pending_head == this) pending_head = next_pending_;
  if (next_pending_ != nullptr) next_pending_->prev_pending_ = prev_pending_;
  prev_pending_ = next_pending_ = nullptr;
}

}  // namespace quorvanta
