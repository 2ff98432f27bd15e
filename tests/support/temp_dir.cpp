/*
 * Gives tests a scratch folder of their own and whole-file input and output on plain paths. The
 * folder lives as long as its TempDir object, whose destructor deletes it with its contents. The
 * writers throw when a stream reports failure, so a test stops there instead of going on with a
 * bad input file.
 */
#include "support/temp_dir.h"

#include <algorithm>
#include <atomic>
#include <fstream>
#include <random>
#include <stdexcept>

namespace quorvanta::testing {

TempDir::TempDir() {
  static std::atomic<unsigned> counter{0};
  std::random_device seed;
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::filesystem::path candidate = std::filesystem::temp_directory_path() /
                                      ("quorvanta-test-" + std::to_string(seed()) + "-" + std::to_string(counter++));
    // create_directory gives false for a name that already exists, so true means this object made
    // the folder and may delete it later.
    if (std::filesystem::create_directory(candidate)) {
      path_ = candidate;
      return;
    }
  }
  throw std::runtime_error("can't create a scratch folder");
}

TempDir::~TempDir() {
  // With an error code remove_all reports instead of throwing; an exception leaving a destructor
  // would end the test program.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::vector<std::string> TempDir::entries() const {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(path_))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

void write_file(const std::string& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("can't write " + path);
}

void write_file(const std::string& path, const std::string& text) { write_file(path, to_bytes(text)); }

Bytes read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("can't read " + path);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void rewrite_in_place(const std::string& path, const Bytes& bytes) {
  // Opening for both in and out keeps the old bytes and needs an existing file: 4 bytes written
  // over a file of 10 leave its last 6.
  std::fstream out(path, std::ios::binary | std::ios::in | std::ios::out);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  out.flush();
  if (!out) throw std::runtime_error("can't rewrite " + path);
}

Bytes to_bytes(const std::string& text) { return Bytes(text.begin(), text.end()); }

std::vector<FileAccess> accesses_open_to_cuts() {
#ifdef _WIN32
  return {FileAccess::on_demand};
#else
  return {FileAccess::whole, FileAccess::on_demand};
#endif
}

void write_sparse_file(const std::string& path, std::uint64_t size, const Bytes& tail) {
  if (tail.size() > size) throw std::invalid_argument("tail longer than the file");
  write_file(path, Bytes{});
  // Growing the empty file fills it with zeros up to the tail: size 100 with a 4-byte tail stops
  // at 96, where the append below starts.
  std::filesystem::resize_file(path, size - tail.size());
  if (tail.empty()) return;
  std::ofstream out(path, std::ios::binary | std::ios::app);
  out.write(reinterpret_cast<const char*>(tail.data()), static_cast<std::streamsize>(tail.size()));
  if (!out) throw std::runtime_error("can't write " + path);
}

}  // namespace quorvanta::testing
