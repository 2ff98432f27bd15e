// Win32 implementation of the platform calls.
#include "platform/platform.h"

#include <windows.h>

#include <cstdio>
#include <io.h>

namespace quorvanta::platform {

void sleep_ms(unsigned milliseconds) { Sleep(milliseconds); }

bool stdin_is_terminal() {
  DWORD mode = 0;
  return GetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), &mode) != 0;
}

int stdin_read_byte() {
  unsigned char byte = 0;
  DWORD got = 0;
  if (!ReadFile(GetStdHandle(STD_INPUT_HANDLE), &byte, 1, &got, nullptr) || got != 1) return -1;
  return byte;
}

void stderr_write(const char* data, std::size_t size) {
  HANDLE out = GetStdHandle(STD_ERROR_HANDLE);
  while (size > 0) {
    DWORD put = 0;
    if (!WriteFile(out, data, static_cast<DWORD>(size), &put, nullptr) || put == 0) return;
    data += put;
    size -= put;
  }
}

std::FILE* open_read(const std::string& path) {
  if (path.empty()) return nullptr;
  DWORD attributes = GetFileAttributesA(path.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) return nullptr;
  return std::fopen(path.c_str(), "rb");
}

bool seek(std::FILE* stream, std::uint64_t offset) {
  if (offset > static_cast<std::uint64_t>(INT64_MAX)) return false;
  return _fseeki64(stream, static_cast<__int64>(offset), SEEK_SET) == 0;
}

bool seek_end(std::FILE* stream) { return _fseeki64(stream, 0, SEEK_END) == 0; }

std::int64_t tell(std::FILE* stream) { return _ftelli64(stream); }

std::string resolve_output_path(const std::string& path) { return path; }

std::optional<TempFile> create_temp_beside(const std::string& target) {
  std::size_t cut = target.find_last_of("\\/:");
  std::string folder = cut == std::string::npos ? std::string() : target.substr(0, cut + 1);
  std::string base = cut == std::string::npos ? target : target.substr(cut + 1);
  for (unsigned attempt = 0; attempt < 100; ++attempt) {
    char suffix[32];
    std::snprintf(suffix, sizeof suffix, ".qvtmp-%lu-%u", GetCurrentProcessId(), attempt);
    std::string name = folder + base + suffix;
    HANDLE handle = CreateFileA(name.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
      if (GetLastError() == ERROR_FILE_EXISTS) continue;
      return std::nullopt;
    }
    int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle), 0);
    if (fd < 0) {
      CloseHandle(handle);
      DeleteFileA(name.c_str());
      return std::nullopt;
    }
    std::FILE* stream = _fdopen(fd, "wb");
    if (stream == nullptr) {
      _close(fd);
      DeleteFileA(name.c_str());
      return std::nullopt;
    }
    return TempFile{stream, name};
  }
  return std::nullopt;
}

bool sync_file(std::FILE* stream) {
  HANDLE handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream)));
  return FlushFileBuffers(handle) != 0;
}

bool replace_file(const std::string& from, const std::string& to) {
  return MoveFileExA(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
}

bool remove_file(const std::string& path) { return DeleteFileA(path.c_str()) != 0; }

// Temporary files here always have their name from the start.
bool name_temp(TempFile&, const std::string&) { return true; }

void use_unnamed_temp_files(bool) {}

}  // namespace quorvanta::platform
