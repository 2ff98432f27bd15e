#include "fuzz_support.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>

#include "common/display_name.h"

namespace quorvanta::fuzz {
namespace {

class ScratchFolder {
 public:
  ScratchFolder() {
    std::random_device seed;
    for (int attempt = 0; attempt < 100 && path_.empty(); ++attempt) {
      std::filesystem::path candidate =
          std::filesystem::temp_directory_path() / ("quorvanta-fuzz-" + std::to_string(seed()));
      if (std::filesystem::create_directory(candidate)) path_ = candidate.string();
    }
    if (path_.empty()) finding("can't create a scratch folder");
  }
  ~ScratchFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;

  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace

QuietConsole::QuietConsole() : previous_(console_install(this)) {}
QuietConsole::~QuietConsole() { console_install(previous_); }

const std::string& scratch_folder() {
  static const ScratchFolder folder;
  return folder.path();
}

std::string scratch_file(const std::string& name) { return (std::filesystem::path(scratch_folder()) / name).string(); }

std::vector<std::string> scratch_entries() {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(scratch_folder())) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

void write_whole_file(const std::string& path, const std::uint8_t* data, std::size_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  if (!out) finding("can't write a scratch file");
}

Bytes read_whole_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) finding("can't read a scratch file");
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void finding(const char* what) {
  std::fprintf(stderr, "fuzz finding: %s\n", what);
  std::abort();
}

void check_shown_text(std::string_view shown) {
  while (!shown.empty()) {
    const std::size_t end = std::min(shown.find_first_of("\r\n"), shown.size());
    const std::string_view line = shown.substr(0, end);
    if (display_name(line) != line) finding("a control byte reached the terminal");
    shown.remove_prefix(std::min(end + 1, shown.size()));
  }
}

}  // namespace quorvanta::fuzz
