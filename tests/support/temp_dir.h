// A scratch folder per test, removed with everything in it afterwards, and
// small helpers to write and read whole files.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "common/file_source.h"

namespace quorvanta::testing {

using Bytes = std::vector<unsigned char>;

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::string file(const std::string& name) const { return (path_ / name).string(); }
  // Names of everything in the folder, sorted.
  std::vector<std::string> entries() const;

 private:
  std::filesystem::path path_;
};

void write_file(const std::string& path, const Bytes& bytes);
void write_file(const std::string& path, const std::string& text);
Bytes read_file(const std::string& path);
// Writes `bytes` over the start of the file at `path` where it is: the same
// file, never cut short first, as a program that edits a file in place does.
void rewrite_in_place(const std::string& path, const Bytes& bytes);
Bytes to_bytes(const std::string& text);
// A file of `size` bytes that takes almost no room on disk: zero bytes up
// to its last `tail.size()`, which are `tail`. For files at the 2 GiB limit.
void write_sparse_file(const std::string& path, std::uint64_t size, const Bytes& tail = {});

// The ways of opening an input under which another process can cut the
// file short while it is open: read on demand everywhere, and mapped
// except on Windows, which refuses to cut a mapped file.
std::vector<FileAccess> accesses_open_to_cuts();

}  // namespace quorvanta::testing
