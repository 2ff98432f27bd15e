// Win32 direct writes. Windows has no early writeback call for a range; the
// commit's FlushFileBuffers does it all.
#include <windows.h>

#include <cerrno>
#include <io.h>

#include "platform/direct_write.h"

namespace quorvanta::platform {

// Writes go straight to the Win32 handle under a C stream, at its current position or at a given
// offset. They bypass the stream's buffer, so bytes still held there must be flushed first where
// order matters. Both writers loop until all bytes are taken; when a later piece fails, the
// earlier ones are already written.
bool write_direct(std::FILE* stream, const void* data, std::size_t size) {
  HANDLE handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream)));
  if (handle == INVALID_HANDLE_VALUE) return false;
  const auto* bytes = static_cast<const unsigned char*>(data);
  while (size > 0) {
    // WriteFile counts in a 32-bit DWORD, so a larger size goes in pieces: 0xA0000000 bytes take
    // 0x40000000 twice, then 0x20000000.
    const DWORD piece = size > 0x40000000u ? 0x40000000u : static_cast<DWORD>(size);
    DWORD put = 0;
    if (WriteFile(handle, bytes, piece, &put, nullptr) == 0 || put == 0) {
      // Said as the C library says it elsewhere: a full disk is ENOSPC.
      const DWORD error = GetLastError();
      errno = error == ERROR_DISK_FULL || error == ERROR_HANDLE_DISK_FULL ? ENOSPC : EIO;
      return false;
    }
    bytes += put;
    size -= put;
  }
  return true;
}

bool write_direct_at(std::FILE* stream, std::uint64_t offset, const void* data, std::size_t size) {
  HANDLE handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream)));
  if (handle == INVALID_HANDLE_VALUE) return false;
  const auto* bytes = static_cast<const unsigned char*>(data);
  while (size > 0) {
    const DWORD piece = size > 0x40000000u ? 0x40000000u : static_cast<DWORD>(size);
    OVERLAPPED at{};
    // The offset travels as two 32-bit halves: 0x140000010 gives Offset 0x40000010 and OffsetHigh
    // 1.
    at.Offset = static_cast<DWORD>(offset);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD put = 0;
    if (WriteFile(handle, bytes, piece, &put, &at) == 0 || put == 0) {
      const DWORD error = GetLastError();
      errno = error == ERROR_DISK_FULL || error == ERROR_HANDLE_DISK_FULL ? ENOSPC : EIO;
      return false;
    }
    bytes += put;
    size -= put;
    offset += put;
  }
  return true;
}

bool set_file_size(std::FILE* stream, std::uint64_t size) {
  // Cleared so that errno after a failure holds this call's reason, not an older one.
  errno = 0;
  return _chsize_s(_fileno(stream), static_cast<__int64>(size)) == 0;
}

void start_writeback(std::FILE*, std::uint64_t, std::uint64_t) {}

}  // namespace quorvanta::platform
