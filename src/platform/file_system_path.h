// Paths handed to std::filesystem.
#pragma once

#include <filesystem>
#include <string>

namespace quorvanta::platform {

// `path`, a name as the other platform calls take it, as std::filesystem
// takes it. On Windows the C++ library reads each byte of a narrow path as
// a character of its own, which names another file for every byte above
// 127 (é in UTF-8 became "Ã©"); the path is read in the code page of the
// system's "A" calls instead, UTF-8 in the programs. Elsewhere the bytes
// are the path.
std::filesystem::path file_system_path(const std::string& path);

}  // namespace quorvanta::platform
