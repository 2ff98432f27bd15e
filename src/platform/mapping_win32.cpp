// Win32 file mappings. A file with a mapped view can't be cut short by
// another process on Windows, so no guard is needed.
#include <windows.h>

#include <io.h>

#include "platform/mapping.h"

namespace quorvanta::platform {

// Maps a file for reading through a mapping object and a view of it. The FileMapping keeps both
// for unmap_file to release; its guard_slot stays -1, and the guard calls answer with constants.
std::optional<FileMapping> map_file(std::FILE* stream, std::uint64_t size) {
  // Size 0 must stop here: CreateFileMappingA would take it as the file's whole current length.
  if (size == 0 || size > SIZE_MAX) return std::nullopt;
  HANDLE file = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream)));
  if (file == INVALID_HANDLE_VALUE) return std::nullopt;
  HANDLE object = CreateFileMappingA(file, nullptr, PAGE_READONLY, static_cast<DWORD>(size >> 32),
                                     static_cast<DWORD>(size & 0xFFFFFFFFu), nullptr);
  if (object == nullptr) return std::nullopt;
  void* view = MapViewOfFile(object, FILE_MAP_READ, 0, 0, static_cast<SIZE_T>(size));
  if (view == nullptr) {
    // No FileMapping holds the object yet, so it would leak if not closed here.
    CloseHandle(object);
    return std::nullopt;
  }
  FileMapping mapping;
  mapping.bytes = static_cast<const std::uint8_t*>(view);
  mapping.size = static_cast<std::size_t>(size);
  mapping.handle = object;
  return mapping;
}

void unmap_file(FileMapping& mapping) {
  if (mapping.bytes == nullptr) return;
  UnmapViewOfFile(mapping.bytes);
  CloseHandle(static_cast<HANDLE>(mapping.handle));
  // Once reset, a second call finds null bytes and returns.
  mapping = FileMapping{};
}

void mapping_guard_install() {}

bool mapping_guard_active() { return true; }

bool mapping_guard_hit(const FileMapping&) { return false; }

}  // namespace quorvanta::platform
