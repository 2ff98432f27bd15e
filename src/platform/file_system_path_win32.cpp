// Paths for std::filesystem on Windows, apart from the other platform calls
// so that only the programs that use std::filesystem link it in.
#include "platform/file_system_path.h"

#include <windows.h>

#include <climits>

namespace quorvanta::platform {

std::filesystem::path file_system_path(const std::string& path) {
  if (path.empty() || path.size() > static_cast<std::size_t>(INT_MAX)) return std::filesystem::path(path);
  const int size = static_cast<int>(path.size());
  const int wide_size = MultiByteToWideChar(CP_ACP, 0, path.data(), size, nullptr, 0);
  if (wide_size <= 0) return std::filesystem::path(path);
  std::wstring wide(static_cast<std::size_t>(wide_size), L'\0');
  MultiByteToWideChar(CP_ACP, 0, path.data(), size, wide.data(), wide_size);
  return std::filesystem::path(wide);
}

}  // namespace quorvanta::platform
