// Win32 implementation of the platform calls.
//
// The console is used through its handles, not through the C runtime's
// streams, so no runtime buffering or text-mode translation sits between the
// tool and the user: messages are written to standard error as they come,
// and input is read a byte at a time.
#include "platform/platform.h"

#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

namespace quorvanta::platform {
namespace {

// A byte read ahead of its time by `stdin_read_byte`, or -1.
int pending_input = -1;

int read_raw_byte() {
  unsigned char byte = 0;
  DWORD got = 0;
  if (ReadFile(GetStdHandle(STD_INPUT_HANDLE), &byte, 1, &got, nullptr) == 0 || got != 1) return -1;
  return byte;
}

// A C stream in byte mode over an open handle, which it then owns; nullptr
// (the handle closed) on failure.
std::FILE* stream_from_handle(HANDLE handle, int flags, const char* mode) {
  int fd = _open_osfhandle(reinterpret_cast<std::intptr_t>(handle), flags);
  if (fd < 0) {
    CloseHandle(handle);
    return nullptr;
  }
  std::FILE* stream = _fdopen(fd, mode);
  if (stream == nullptr) _close(fd);
  return stream;
}

// The console's code pages before `console_use_utf8`; 0 where it changed
// nothing.
UINT console_input_code_page = 0;
UINT console_output_code_page = 0;

void console_put_back_code_pages() {
  if (console_input_code_page != 0) SetConsoleCP(console_input_code_page);
  if (console_output_code_page != 0) SetConsoleOutputCP(console_output_code_page);
}

// Ctrl-C and Ctrl-Break end the process, but not the console it shares
// with the shell that started it.
BOOL WINAPI put_back_code_pages_on_event(DWORD) {
  console_put_back_code_pages();
  return FALSE;  // the next handler decides
}

// `text` in UTF-16, read in `code_page`; nullopt when `flags` hold
// MB_ERR_INVALID_CHARS and it is not valid there.
std::optional<std::wstring> wide_from(UINT code_page, DWORD flags, const std::string& text) {
  if (text.empty()) return std::wstring();
  if (text.size() > static_cast<std::size_t>(INT_MAX)) return std::nullopt;
  const int size = static_cast<int>(text.size());
  const int wide_size = MultiByteToWideChar(code_page, flags, text.data(), size, nullptr, 0);
  if (wide_size <= 0) return std::nullopt;
  std::wstring wide(static_cast<std::size_t>(wide_size), L'\0');
  if (MultiByteToWideChar(code_page, flags, text.data(), size, wide.data(), wide_size) != wide_size) {
    return std::nullopt;
  }
  return wide;
}

// The folder part of `path` with its separator ("" for a bare name).
std::string folder_of(const std::string& path) {
  std::size_t cut = path.find_last_of("\\/:");
  return cut == std::string::npos ? std::string() : path.substr(0, cut + 1);
}

}  // namespace

void sleep_ms(unsigned milliseconds) { Sleep(milliseconds); }

bool stdin_is_terminal() {
  DWORD mode = 0;
  return GetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), &mode) != 0;
}

bool stderr_shows_dim_text() { return false; }

void console_use_utf8() {
  // Without a console (output to a file or a pipe) there is nothing to set.
  const UINT input = GetConsoleCP();
  const UINT output = GetConsoleOutputCP();
  if (input == 0 && output == 0) return;
  if (input != CP_UTF8 && SetConsoleCP(CP_UTF8) != 0) console_input_code_page = input;
  if (output != CP_UTF8 && SetConsoleOutputCP(CP_UTF8) != 0) console_output_code_page = output;
  std::atexit(console_put_back_code_pages);
  SetConsoleCtrlHandler(put_back_code_pages_on_event, TRUE);
}

std::string recorded_file_name(const std::string& recorded) {
  if (wide_from(CP_UTF8, MB_ERR_INVALID_CHARS, recorded)) return recorded;
  // Windows-1252 gives every byte a character; the five bytes it leaves
  // undefined (81 8D 8F 90 9D) are read as the C1 controls of that number.
  const std::optional<std::wstring> wide = wide_from(1252, 0, recorded);
  if (!wide) return recorded;
  const int wide_size = static_cast<int>(wide->size());
  const int size = WideCharToMultiByte(CP_UTF8, 0, wide->data(), wide_size, nullptr, 0, nullptr, nullptr);
  if (size <= 0) return recorded;
  std::string name(static_cast<std::size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide->data(), wide_size, name.data(), size, nullptr, nullptr);
  return name;
}

bool stdin_is_script() {
  DWORD type = GetFileType(GetStdHandle(STD_INPUT_HANDLE));
  return type == FILE_TYPE_PIPE || type == FILE_TYPE_DISK;
}

OpenProblem open_problem(const std::string& path, bool for_writing) {
  DWORD attributes = GetFileAttributesA(path.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES) {
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return OpenProblem::folder;
    if (for_writing && (attributes & FILE_ATTRIBUTE_READONLY) != 0) return OpenProblem::no_permission;
    return OpenProblem::unknown;
  }
  DWORD error = GetLastError();
  if (error == ERROR_ACCESS_DENIED) return OpenProblem::no_permission;
  if (error == ERROR_PATH_NOT_FOUND) return OpenProblem::missing_folder;
  if (error == ERROR_FILE_NOT_FOUND) return for_writing ? OpenProblem::unknown : OpenProblem::missing;
  return OpenProblem::unknown;
}

bool stderr_is_terminal() {
  DWORD mode = 0;
  return GetConsoleMode(GetStdHandle(STD_ERROR_HANDLE), &mode) != 0;
}

int stdin_read_byte() {
  // Lines end in CR LF on Windows, from the console and in most scripts.
  // The pair is one line end, read as one LF, so that Enter satisfies one
  // wait and not two, exactly as on other systems. A CR not followed by LF
  // is kept, and the byte after it is held for the next call.
  int byte = pending_input;
  pending_input = -1;
  if (byte < 0) byte = read_raw_byte();
  if (byte != '\r') return byte;
  int next = read_raw_byte();
  if (next == '\n') return '\n';
  pending_input = next;
  return '\r';
}

void stderr_write(const char* data, std::size_t size) {
  HANDLE out = GetStdHandle(STD_ERROR_HANDLE);
  while (size > 0) {
    DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30));
    DWORD put = 0;
    if (WriteFile(out, data, chunk, &put, nullptr) == 0 || put == 0) return;
    data += put;
    size -= put;
  }
}

PathKind path_kind(const std::string& path) {
  if (path.empty()) return PathKind::unknown;
  // Opened without access to anything but its attributes (folders too),
  // which reads nothing from a device; the console ("CON") opens only for
  // reading or writing.
  constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  HANDLE handle = CreateFileA(path.c_str(), 0, kShareAll, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  DWORD error = handle == INVALID_HANDLE_VALUE ? GetLastError() : ERROR_SUCCESS;
  if (handle == INVALID_HANDLE_VALUE && error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND) {
    handle =
        CreateFileA(path.c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  }
  if (handle == INVALID_HANDLE_VALUE) {
    if (error == ERROR_CANT_RESOLVE_FILENAME) return PathKind::link_loop;
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? PathKind::missing : PathKind::unknown;
  }
  // Device names ("NUL", "CON", "COM1") and pipes are no files on a disk.
  PathKind kind = PathKind::special;
  if (GetFileType(handle) == FILE_TYPE_DISK) {
    BY_HANDLE_FILE_INFORMATION information{};
    const bool folder = GetFileInformationByHandle(handle, &information) != 0 &&
                        (information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    kind = folder ? PathKind::folder : PathKind::regular;
  }
  CloseHandle(handle);
  return kind;
}

std::FILE* open_read(const std::string& path) {
  if (path.empty()) return nullptr;
  DWORD attributes = GetFileAttributesA(path.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return nullptr;
  std::FILE* stream = std::fopen(path.c_str(), "rb");
  if (stream == nullptr) return nullptr;
  // Only a file on a disk: "NUL", a console or a pipe has no size, and
  // reading one may block or give bytes that are not there a second time.
  auto handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream)));
  if (handle == INVALID_HANDLE_VALUE || GetFileType(handle) != FILE_TYPE_DISK) {
    std::fclose(stream);
    return nullptr;
  }
  return stream;
}

bool seek(std::FILE* stream, std::uint64_t offset) {
  if (offset > static_cast<std::uint64_t>(INT64_MAX)) return false;
  return _fseeki64(stream, static_cast<__int64>(offset), SEEK_SET) == 0;
}

bool seek_end(std::FILE* stream) { return _fseeki64(stream, 0, SEEK_END) == 0; }

std::int64_t tell(std::FILE* stream) { return _ftelli64(stream); }

std::size_t read_at(std::FILE* stream, std::uint64_t offset, void* buffer, std::size_t size) {
  // A positioned read of the file's handle; the runtime's buffer is not used.
  auto handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream)));
  if (handle == INVALID_HANDLE_VALUE) return 0;
  auto* bytes = static_cast<unsigned char*>(buffer);
  std::size_t done = 0;
  while (done < size) {
    const std::uint64_t at = offset + done;
    OVERLAPPED where{};
    where.Offset = static_cast<DWORD>(at);
    where.OffsetHigh = static_cast<DWORD>(at >> 32);
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(size - done, 1u << 30));
    DWORD got = 0;
    if (ReadFile(handle, bytes + done, want, &got, &where) == 0 || got == 0) break;
    done += got;
  }
  return done;
}

// Links are rare on Windows and MoveFileEx replaces a link itself; the path
// is used as chosen.
std::optional<std::string> resolve_output_path(const std::string& path) { return path; }

std::optional<TempFile> create_temp_beside(const std::string& target) {
  // Opening a read-only file or a folder for writing fails on Windows, and
  // so does replacing one: refuse here, while the user can still pick
  // another name, rather than at the end of the work.
  DWORD attributes = GetFileAttributesA(target.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES &&
      (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_READONLY)) != 0) {
    return std::nullopt;
  }
  // Nor is a device name ("NUL", "CON") replaced by a file.
  if (path_kind(target) == PathKind::special) return std::nullopt;
  // A short name of its own rather than one made from the target's: a long
  // target name plus a suffix could pass the 255-character limit of a name.
  std::string folder = folder_of(target);
  for (unsigned attempt = 0; attempt < 100; ++attempt) {
    char name_part[48];
    std::snprintf(name_part, sizeof name_part, "quorvanta-%lu-%u.tmp", GetCurrentProcessId(), attempt);
    std::string name = folder + name_part;
    // Shared for reading, so that what has been written can be read back
    // before the commit (`reopen_read`), and for deleting, so that a closed
    // console window can still remove it (interrupt_win32.cpp); never for
    // writing.
    HANDLE handle = CreateFileA(name.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, CREATE_NEW,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
      if (GetLastError() == ERROR_FILE_EXISTS) continue;
      return std::nullopt;
    }
    std::FILE* stream = stream_from_handle(handle, _O_BINARY, "wb");
    if (stream == nullptr) {
      DeleteFileA(name.c_str());
      return std::nullopt;
    }
    return TempFile{stream, name};
  }
  return std::nullopt;
}

bool sync_file(std::FILE* stream) {
  HANDLE handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream)));
  return handle != INVALID_HANDLE_VALUE && FlushFileBuffers(handle) != 0;
}

bool replace_file(const std::string& from, const std::string& to) {
  // The caller has closed every handle on both files: Windows refuses to
  // replace a file that is open without delete sharing, as C streams are.
  return MoveFileExA(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
}

bool remove_file(const std::string& path) { return DeleteFileA(path.c_str()) != 0; }

// Temporary files here always have their name from the start.
bool name_temp(TempFile&, const std::string&) { return true; }

// Temporary files here hold no lock of their own.
void release_temp_lock(int& lock) { lock = -1; }

// Temporary files here always have a name, and are shared for reading. The
// copy shares writing (the output goes on being written) and deletion: a
// handle that doesn't would keep the output from being renamed at its
// commit or removed when it is discarded, as at a fatal stop, where the
// copy is still open.
std::FILE* reopen_read(std::FILE*, const std::string& path) {
  if (path.empty()) return nullptr;
  HANDLE handle = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return nullptr;
  return stream_from_handle(handle, _O_RDONLY | _O_BINARY, "rb");
}

void use_unnamed_temp_files(bool) {}

// Large pages need a privilege that ordinary users lack: nothing to do.
void advise_large_pages(void*, std::size_t) {}

bool stdout_is_terminal() {
  DWORD mode = 0;
  return GetConsoleMode(GetStdHandle(STD_OUTPUT_HANDLE), &mode) != 0;
}

namespace {

// What tells a file on a disk from every other (its volume and index);
// false for anything else a handle may be open on.
bool disk_file_identity(HANDLE handle, BY_HANDLE_FILE_INFORMATION& information) {
  return handle != nullptr && handle != INVALID_HANDLE_VALUE && GetFileType(handle) == FILE_TYPE_DISK &&
         GetFileInformationByHandle(handle, &information) != 0 &&
         (information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

bool same_disk_file(const BY_HANDLE_FILE_INFORMATION& a, const BY_HANDLE_FILE_INFORMATION& b) {
  return a.dwVolumeSerialNumber == b.dwVolumeSerialNumber && a.nFileIndexHigh == b.nFileIndexHigh &&
         a.nFileIndexLow == b.nFileIndexLow;
}

}  // namespace

bool stdout_is_file(const std::string& path) {
  BY_HANDLE_FILE_INFORMATION out{};
  if (!disk_file_identity(GetStdHandle(STD_OUTPUT_HANDLE), out)) return false;
  constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  HANDLE handle = CreateFileA(path.c_str(), 0, kShareAll, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  BY_HANDLE_FILE_INFORMATION file{};
  const bool same = disk_file_identity(handle, file) && same_disk_file(out, file);
  if (handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
  return same;
}

std::int64_t stdin_read(void* buffer, std::size_t size, int& error) {
  DWORD got = 0;
  DWORD want = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30));
  if (ReadFile(GetStdHandle(STD_INPUT_HANDLE), buffer, want, &got, nullptr) != 0) return got;
  // A pipe whose writer has gone is the end of the input.
  if (GetLastError() == ERROR_BROKEN_PIPE) return 0;
  error = EIO;
  return -1;
}

bool stdout_write(const void* data, std::size_t size, int& error) {
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  const char* next = static_cast<const char*>(data);
  while (size > 0) {
    DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30));
    DWORD put = 0;
    if (WriteFile(out, next, chunk, &put, nullptr) == 0 || put == 0) {
      error = GetLastError() == ERROR_NO_DATA || GetLastError() == ERROR_BROKEN_PIPE ? EPIPE : EIO;
      return false;
    }
    next += put;
    size -= put;
  }
  return true;
}

std::string error_text(int error_number) {
  if (error_number == 0) return {};
  char buffer[256] = {};
  if (strerror_s(buffer, sizeof buffer, error_number) != 0 || buffer[0] == '\0') {
    return "Unknown error " + std::to_string(error_number);
  }
  return buffer;
}

}  // namespace quorvanta::platform
