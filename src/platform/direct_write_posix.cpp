// POSIX direct writes and early writeback.
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include "platform/direct_write.h"

namespace quorvanta::platform {

bool write_direct(std::FILE* stream, const void* data, std::size_t size) {
  const int descriptor = fileno(stream);
  const auto* bytes = static_cast<const unsigned char*>(data);
  // One call may accept only part of the bytes, so the loop goes on from where the last one
  // stopped.
  while (size > 0) {
    const ssize_t put = write(descriptor, bytes, size);
    // A signal interrupted the call before it wrote anything, so the same bytes are tried again.
    if (put < 0 && errno == EINTR) continue;
    // A result of 0 counts as failure too, since `size` would not shrink and the loop could go on
    // forever.
    if (put <= 0) return false;
    bytes += put;
    size -= static_cast<std::size_t>(put);
  }
  return true;
}

bool write_direct_at(std::FILE* stream, std::uint64_t offset, const void* data, std::size_t size) {
  const int descriptor = fileno(stream);
  const auto* bytes = static_cast<const unsigned char*>(data);
  while (size > 0) {
    // `pwrite` takes its own offset and leaves the descriptor's position alone, which is what lets
    // threads share the file.
    const ssize_t put = pwrite(descriptor, bytes, size, static_cast<off_t>(offset));
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    bytes += put;
    size -= static_cast<std::size_t>(put);
    // Moves in step with `bytes`, so the rest of a partial write lands right behind it.
    offset += static_cast<std::uint64_t>(put);
  }
  return true;
}

bool set_file_size(std::FILE* stream, std::uint64_t size) {
  const int descriptor = fileno(stream);
  while (ftruncate(descriptor, static_cast<off_t>(size)) != 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

void start_writeback(std::FILE* stream, std::uint64_t offset, std::uint64_t length) {
#if defined(__linux__) && defined(SYNC_FILE_RANGE_WRITE)
  // The result is ignored because a failed hint loses no data.
  sync_file_range(fileno(stream), static_cast<off_t>(offset), static_cast<off_t>(length), SYNC_FILE_RANGE_WRITE);
#else
  (void)stream;
  (void)offset;
  (void)length;
#endif
}

}  // namespace quorvanta::platform
