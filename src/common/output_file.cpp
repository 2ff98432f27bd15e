#include "common/output_file.h"

#include <cerrno>
#include <cstring>
#include <mutex>
#include <utility>

#include "common/error.h"
#include "common/file_faults.h"
#include "platform/direct_write.h"
#include "platform/interrupt.h"
#include "platform/platform.h"

namespace quorvanta {
namespace {

// The outputs not yet committed or discarded, for discard_all_pending.
// Outputs of different threads (library callers) share the list.
OutputFile* pending_head = nullptr;
std::recursive_mutex pending_lock;

constexpr std::size_t kBufferSize = 1024 * 1024;
// Appends of this size or more are written from the caller's bytes.
constexpr std::size_t kDirectSize = 256 * 1024;
// Bytes written between two requests to start writing them to the disk: the
// disk works while the job goes on, and the commit's sync finds little left.
constexpr std::uint64_t kWritebackStep = 2 * 1024 * 1024;

}  // namespace

OutputFile::OutputFile(std::string path) : path_(std::move(path)) {}

std::unique_ptr<OutputFile> OutputFile::create(const std::string& path) {
  if (path.empty() || file_fault(FileOp::create_output, path)) return nullptr;
  std::unique_ptr<OutputFile> file(new OutputFile(path));
  std::optional<std::string> target = platform::resolve_output_path(path);
  if (!target) return nullptr;
  file->target_ = std::move(*target);
  // Only a regular file (or a new one) is replaced by a file: a folder
  // can't be, and a device, FIFO or socket is no file whose content the job
  // makes. Refused now, as opening it for writing would be, not when the
  // finished job is renamed into its place.
  const platform::PathKind kind = platform::path_kind(file->target_);
  if (kind == platform::PathKind::folder || kind == platform::PathKind::special ||
      kind == platform::PathKind::link_loop) {
    return nullptr;
  }
  platform::InterruptDeferral defer;
  std::optional<platform::TempFile> temp = platform::create_temp_beside(file->target_);
  if (!temp) return nullptr;
  file->stream_ = temp->stream;
  file->temp_lock_ = temp->lock;
  file->buffer_ = std::make_unique_for_overwrite<std::uint8_t[]>(kBufferSize);
  file->temp_path_ = std::move(temp->path);
  file->remember_temp_name();
  file->pending_ = true;
  file->link_pending();
  return file;
}

OutputFile::~OutputFile() { discard(); }

void OutputFile::fail(ErrorDetail detail, int reason) {
  discard();
  throw_error(ErrorCode::cant_write, detail, path_, reason);
}

void OutputFile::append(const void* data, std::size_t length) {
  if (length == 0) return;
  if (!pending_ || file_fault(FileOp::write, path_)) fail(ErrorDetail::write_failed);
  if (length >= kDirectSize) {
    flush_buffer();
    write_out(data, length);
  } else {
    if (length > kBufferSize - buffered_) flush_buffer();
    std::memcpy(buffer_.get() + buffered_, data, length);
    buffered_ += length;
  }
  appended_ += length;
}

void OutputFile::write_out(const void* data, std::size_t length) {
  errno = 0;
  if (!platform::write_direct(stream_, data, length)) fail(ErrorDetail::write_failed, errno);
  written_ += length;
  if (written_ - writeback_from_ >= kWritebackStep) {
    platform::start_writeback(stream_, writeback_from_, written_ - writeback_from_);
    writeback_from_ = written_;
  }
}

void OutputFile::flush_buffer() {
  if (buffered_ == 0) return;
  const std::size_t length = std::exchange(buffered_, 0);
  write_out(buffer_.get(), length);
}

void OutputFile::size_to(std::uint64_t size) {
  // Asked here, once, for all the writes the placing makes: the hook is the
  // caller's thread's, and the places are written on several.
  if (!pending_ || appended_ != 0 || file_fault(FileOp::write, path_)) fail(ErrorDetail::write_failed);
  errno = 0;
  if (!platform::set_file_size(stream_, size)) fail(ErrorDetail::write_failed, errno);
  appended_ = written_ = size;
}

bool OutputFile::place(std::uint64_t offset, const void* data, std::size_t length, int& reason) noexcept {
  errno = 0;
  if (!platform::write_direct_at(stream_, offset, data, length)) {
    reason = errno;
    return false;
  }
  // Each piece starts on its way to the disk as soon as it is written.
  platform::start_writeback(stream_, offset, length);
  return true;
}

void OutputFile::fail_placing(int reason) { fail(ErrorDetail::write_failed, reason); }

std::unique_ptr<FileSource> OutputFile::read_back() {
  if (!pending_) return nullptr;
  if (file_fault(FileOp::flush, path_)) fail(ErrorDetail::write_failed);
  flush_buffer();
  if (file_fault(FileOp::open_input, path_)) return nullptr;
  std::FILE* again = platform::reopen_read(stream_, temp_path_);
  if (again == nullptr) return nullptr;
  return FileSource::adopt(again, path_);
}

void OutputFile::commit() {
  if (!pending_) return;
  if (file_fault(FileOp::flush, path_)) fail(ErrorDetail::write_failed);
  flush_buffer();
  if (file_fault(FileOp::sync, path_)) fail(ErrorDetail::sync_failed);
  errno = 0;
  if (!platform::sync_file(stream_)) fail(ErrorDetail::sync_failed, errno);
  if (temp_path_.empty()) {
    bool named = !file_fault(FileOp::link, path_);
    if (named) {
      platform::InterruptDeferral defer;
      platform::TempFile temp{stream_, {}};
      named = platform::name_temp(temp, target_);
      temp_path_ = std::move(temp.path);
      remember_temp_name();
    }
    if (!named) fail(ErrorDetail::rename_failed);
  }
  const bool close_fault = file_fault(FileOp::close, path_);
  errno = 0;
  const bool closed = std::fclose(std::exchange(stream_, nullptr)) == 0;
  if (!closed || close_fault) fail(ErrorDetail::sync_failed, closed ? 0 : errno);
  bool renamed = !file_fault(FileOp::rename, path_);
  int rename_reason = 0;
  if (renamed) {
    platform::InterruptDeferral defer;
    errno = 0;
    renamed = platform::replace_file(temp_path_, target_);
    rename_reason = errno;
    if (renamed) {
      platform::interrupt_cleanup_remove(cleanup_slot_);
      temp_path_.clear();
      platform::release_temp_lock(temp_lock_);
    }
  }
  if (!renamed) fail(ErrorDetail::rename_failed, rename_reason);
  unlink_pending();
  pending_ = false;
}

void OutputFile::discard() noexcept {
  if (!pending_) return;
  platform::InterruptDeferral defer;
  // Closed first: Windows can't remove a file that is still open.
  if (stream_ != nullptr) std::fclose(std::exchange(stream_, nullptr));
  if (!temp_path_.empty()) platform::remove_file(temp_path_);
  platform::interrupt_cleanup_remove(cleanup_slot_);
  temp_path_.clear();
  platform::release_temp_lock(temp_lock_);
  unlink_pending();
  pending_ = false;
}

// Called with interrupts deferred, right after the temporary file got its
// name, so that no interrupt finds it named but unregistered.
void OutputFile::remember_temp_name() {
  if (!temp_path_.empty()) cleanup_slot_ = platform::interrupt_cleanup_add(temp_path_);
}

void OutputFile::discard_all_pending() noexcept {
  std::lock_guard<std::recursive_mutex> hold(pending_lock);
  while (pending_head != nullptr) pending_head->discard();
}

void OutputFile::link_pending() {
  std::lock_guard<std::recursive_mutex> hold(pending_lock);
  prev_pending_ = nullptr;
  next_pending_ = pending_head;
  if (pending_head != nullptr) pending_head->prev_pending_ = this;
  pending_head = this;
}

void OutputFile::unlink_pending() {
  if (!pending_) return;
  std::lock_guard<std::recursive_mutex> hold(pending_lock);
  if (prev_pending_ != nullptr) prev_pending_->next_pending_ = next_pending_;
  else if (pending_head == this) pending_head = next_pending_;
  if (next_pending_ != nullptr) next_pending_->prev_pending_ = prev_pending_;
  prev_pending_ = next_pending_ = nullptr;
}

}  // namespace quorvanta
