/*
 * Builds, copies, snapshots and compares small directory trees on disk, and makes and applies
 * bundles through memory so that no bundle file is needed. A typical test puts entries into an old
 * and a new tree, makes a bundle from the two, applies it to a copy of the old one and compares
 * snapshots. The generated bytes depend on nothing but size, input and seed, so a repeated call
 * gives the same content.
 */
#include "tree_fixture.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>

#include "common/byte_stream.h"
#include "tree/tree_bundle.h"

namespace quorvanta::testing {
namespace fs = std::filesystem;

void tree_put(const std::string& root, const std::string& name, const std::string& content, unsigned mode) {
  const fs::path path = fs::path(root) / name;
  fs::create_directories(path.parent_path());
  {
    // The inner scope closes the stream before the mode is set. Truncating lets a second put under
    // the same name replace the content, which is how many cases edit a file.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    if (!out) throw std::runtime_error("can't write " + path.string());
  }
  ::chmod(path.c_str(), static_cast<mode_t>(mode));
}

void tree_link(const std::string& root, const std::string& name, const std::string& target) {
  const fs::path path = fs::path(root) / name;
  fs::create_directories(path.parent_path());
  fs::create_symlink(target, path);
}

// An empty name stands for the root itself. On a folder that already exists only the mode changes.
void tree_folder(const std::string& root, const std::string& name, unsigned mode) {
  const fs::path path = fs::path(root) / name;
  fs::create_directories(path);
  ::chmod(path.c_str(), static_cast<mode_t>(mode));
}

void tree_remove(const std::string& root, const std::string& name) { fs::remove_all(fs::path(root) / name); }

void tree_copy(const std::string& from, const std::string& to) {
  struct stat status {};
  // lstat sees a link as itself, so a link is copied as a link, dangling or not, and not as the
  // content it leads to.
  if (::lstat(from.c_str(), &status) != 0) throw std::runtime_error("can't copy " + from);
  if (S_ISLNK(status.st_mode)) {
    fs::copy_symlink(from, to);
  } else if (S_ISDIR(status.st_mode)) {
    // The folder's mode is set after its children are copied, so a source folder without write
    // permission can still be filled.
    fs::create_directory(to);
    for (const fs::directory_entry& child : fs::directory_iterator(from)) {
      tree_copy(child.path().string(), (fs::path(to) / child.path().filename()).string());
    }
    ::chmod(to.c_str(), status.st_mode & 07777);
  } else {
    fs::copy_file(from, to);
    ::chmod(to.c_str(), status.st_mode & 07777);
  }
}

namespace {

void snapshot_into(const fs::path& root, const fs::path& folder, TreeSnapshot& snapshot) {
  for (const fs::directory_entry& child : fs::directory_iterator(folder)) {
    // Names relative to the root, with forward slashes, let snapshots of trees in different places
    // be compared directly.
    const std::string name = child.path().lexically_relative(root).generic_string();
    struct stat status {};
    ::lstat(child.path().c_str(), &status);
    char mode[8];
    std::snprintf(mode, sizeof mode, "%o", status.st_mode & 0777);
    if (S_ISLNK(status.st_mode)) {
      // A link is recorded by its target text alone and is not followed, so one that leads to a
      // folder is not descended into.
      snapshot[name] = "link " + fs::read_symlink(child.path()).string();
    } else if (S_ISDIR(status.st_mode)) {
      snapshot[name] = std::string("folder ") + mode;
      snapshot_into(root, child.path(), snapshot);
    } else {
      std::ifstream in(child.path(), std::ios::binary);
      std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      snapshot[name] = std::string("file ") + mode + " " + content;
    }
  }
}

std::string shortened(const std::string& text) { return text.size() > 60 ? text.substr(0, 60) + "..." : text; }

}  // namespace

TreeSnapshot tree_snapshot(const std::string& root) {
  TreeSnapshot snapshot;
  snapshot_into(root, root, snapshot);
  return snapshot;
}

// The first pass finds missing and differing entries, the second the extra ones. Equal snapshots
// give an empty string, which is what the tests compare with.
std::string tree_differences(const TreeSnapshot& expected, const TreeSnapshot& actual) {
  std::string lines;
  for (const auto& [name, value] : expected) {
    auto found = actual.find(name);
    if (found == actual.end()) {
      lines += "  missing: " + name + "\n";
    } else if (found->second != value) {
      lines += "  differs: " + name + ": " + shortened(found->second) + " instead of " + shortened(value) + "\n";
    }
  }
  for (const auto& [name, value] : actual) {
    if (expected.count(name) == 0) lines += "  extra: " + name + " (" + shortened(value) + ")\n";
  }
  return lines;
}

std::string tree_noise(std::size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::string bytes(size, '\0');
  for (char& byte : bytes) byte = static_cast<char>(random() & 0xFF);
  return bytes;
}

// Makes four insertions of 1 to 64 bytes each, so the result is 4 to 256 bytes longer and later
// content shifts. Nothing is overwritten, and empty input comes back empty.
std::string tree_edited(std::string bytes, unsigned seed) {
  std::mt19937 random(seed);
  for (int edit = 0; edit < 4 && !bytes.empty(); ++edit) {
    const std::size_t at = random() % bytes.size();
    bytes.insert(at, tree_noise(1 + random() % 64, seed + 1 + static_cast<unsigned>(edit)));
  }
  return bytes;
}

std::string make_bundle(const std::string& old_dir, const std::string& new_dir, std::uint32_t threads,
                        const std::vector<std::string>& ignore, bool solid) {
  MemorySink sink;
  tree::CreateOptions options;
  options.threads = threads;
  options.ignore = ignore;
  options.solid = solid;
  tree::tree_create(old_dir, new_dir, sink, options);
  return sink.take();
}

tree::ApplyResult apply_bundle(const std::string& dir, const std::string& bundle, const tree::ApplyOptions& options) {
  tree::MemoryBundleInput input(bundle);
  return tree::tree_apply(dir, input, "bundle", options);
}

}  // namespace quorvanta::testing
