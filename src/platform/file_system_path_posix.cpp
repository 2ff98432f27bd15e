// Paths for std::filesystem on POSIX: the bytes are the path.
#include "platform/file_system_path.h"

namespace quorvanta::platform {

std::filesystem::path file_system_path(const std::string& path) { return path; }

}  // namespace quorvanta::platform
