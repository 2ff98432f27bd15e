/*
 * Lists a tree from its root descriptor down, and computes digests of its files and of the
 * finished list. scan_folder opens each subfolder relative to its parent's descriptor without
 * following links, and scan_tree sorts what it gathered. The walk leaves file digests unset:
 * scan_digest_files fills them in on several threads, and has to run before tree_digest, which
 * hashes them. Ignored entries are left out; other entries with a refused name or an unsupported
 * type end the scan with an error.
 */
#include "tree/tree_scan.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "tree/tree_error.h"
#include "tree/tree_names.h"
#include "tree/tree_parallel.h"

namespace quorvanta::tree {
namespace {

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

std::string read_link(int parent, const std::string& leaf, const std::string& shown) {
  std::string target(256, '\0');
  while (true) {
    const ssize_t length = ::readlinkat(parent, leaf.c_str(), target.data(), target.size());
    if (length < 0) fail_io(shown, ErrorDetail::tree_read_link_failed, errno);
    // readlinkat cuts a long target without saying so, so a result that fills the buffer may be
    // incomplete. A target of 256 bytes fills the first buffer and is read again with 512.
    if (static_cast<std::size_t>(length) < target.size()) {
      target.resize(static_cast<std::size_t>(length));
      return target;
    }
    target.resize(target.size() * 2);
  }
}

void scan_folder(const TreeRoot& root, const ScanRules& rules, int folder_fd, const std::string& prefix,
                 std::vector<TreeEntry>& entries) {
  // closedir also closes the descriptor under the stream, so the listing gets a duplicate and
  // folder_fd stays open for the calls below.
  const int listing_fd = ::dup(folder_fd);
  if (listing_fd < 0) fail_io(root.shown(prefix), ErrorDetail::tree_read_folder_failed, errno);
  std::unique_ptr<DIR, DirCloser> dir(::fdopendir(listing_fd));
  if (dir == nullptr) {
    ::close(listing_fd);
    fail_io(root.shown(prefix), ErrorDetail::tree_read_folder_failed, errno);
  }
  std::vector<std::string> names;
  // readdir returns null at the end and on failure alike, and errno alone tells them apart, so it
  // is cleared before each call.
  errno = 0;
  while (dirent* item = ::readdir(dir.get())) {
    const std::string leaf = item->d_name;
    if (leaf != "." && leaf != "..") names.push_back(leaf);
    errno = 0;
  }
  if (errno != 0) fail_io(root.shown(prefix), ErrorDetail::tree_read_folder_failed, errno);
  // Sorting makes the walk, and so the first error it meets, independent of the order in which the
  // file system lists names.
  std::sort(names.begin(), names.end());
  for (const std::string& leaf : names) {
    const std::string name = prefix.empty() ? leaf : prefix + "/" + leaf;
    // Reserved names count at the top of the tree; the same name deeper down is an ordinary entry.
    if (prefix.empty() && std::find(rules.reserved.begin(), rules.reserved.end(), leaf) != rules.reserved.end()) {
      continue;
    }
    // This comes before the checks on name and type, so a socket that is ignored does not stop the
    // scan, and an ignored folder is not entered.
    if (scan_ignored(rules, name)) continue;
    struct stat status {};
    if (::fstatat(folder_fd, leaf.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
      fail_io(root.shown(name), ErrorDetail::tree_read_failed, errno);
    }
    if (std::optional<ErrorDetail> rule = name_problem(name)) {
      fail_unsupported_entry(root.shown(name), ErrorDetail::tree_name_unsupported, *rule);
    }
    TreeEntry entry;
    entry.name = name;
    entry.mode = static_cast<std::uint32_t>(status.st_mode) & 0777u;
    if (S_ISREG(status.st_mode)) {
      entry.kind = EntryKind::file;
      entry.size = static_cast<std::uint64_t>(status.st_size);
      entries.push_back(std::move(entry));
    } else if (S_ISLNK(status.st_mode)) {
      entry.kind = EntryKind::link;
      entry.mode = 0777;
      entry.target = read_link(folder_fd, leaf, root.shown(name));
      entries.push_back(std::move(entry));
    } else if (S_ISDIR(status.st_mode)) {
      entry.kind = EntryKind::folder;
      entries.push_back(std::move(entry));
      // O_NOFOLLOW makes the open fail if the folder was replaced by a link after fstatat looked
      // at it.
      UniqueFd child(::openat(folder_fd, leaf.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!child.valid()) fail_io(root.shown(name), ErrorDetail::tree_read_folder_failed, errno);
      scan_folder(root, rules, child.get(), name, entries);
    } else {
      fail_unsupported_entry(root.shown(name), ErrorDetail::tree_entry_unsupported);
    }
  }
}

}  // namespace

bool scan_ignored(const ScanRules& rules, const std::string& name) {
  const std::size_t slash = name.rfind('/');
  const std::string leaf = slash == std::string::npos ? name : name.substr(slash + 1);
  for (const std::string& pattern : rules.ignore) {
    if (pattern.find('/') == std::string::npos) {
      if (::fnmatch(pattern.c_str(), leaf.c_str(), FNM_PERIOD) == 0) return true;
    } else if (::fnmatch(pattern.c_str(), name.c_str(), FNM_PATHNAME | FNM_PERIOD) == 0) {
      return true;
    }
  }
  return false;
}

std::vector<TreeEntry> scan_tree(const TreeRoot& root, const ScanRules& rules) {
  std::vector<TreeEntry> entries;
  scan_folder(root, rules, root.fd(), "", entries);
  std::sort(entries.begin(), entries.end(),
            [](const TreeEntry& a, const TreeEntry& b) { return name_less(a.name, b.name); });
  return entries;
}

Digest digest_of_fd(int fd, std::string_view shown) {
  Sha256 hash;
  std::unique_ptr<std::uint8_t[]> buffer(new std::uint8_t[1u << 20]);
  while (true) {
    const ssize_t got = ::read(fd, buffer.get(), 1u << 20);
    if (got < 0) {
      if (errno == EINTR) continue;
      fail_io(shown, ErrorDetail::tree_read_failed, errno);
    }
    if (got == 0) break;
    hash.update(buffer.get(), static_cast<std::size_t>(got));
  }
  return hash.finish();
}

void scan_digest_files(const TreeRoot& root, std::vector<TreeEntry>& entries, std::uint32_t threads,
                       const std::function<void(std::uint64_t)>& progress) {
  // Each call writes to its own entry alone, so the list needs no lock; `progress` is called from
  // the working threads.
  parallel_for(entries.size(), threads, [&](std::size_t i) {
    TreeEntry& entry = entries[i];
    if (entry.kind != EntryKind::file) return;
    UniqueFd file(root.open(entry.name, O_RDONLY | O_NONBLOCK));
    if (!file.valid()) fail_io(root.shown(entry.name), ErrorDetail::tree_read_failed, errno);
    ::posix_fadvise(file.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
    entry.digest = digest_of_fd(file.get(), root.shown(entry.name));
    if (progress) progress(entry.size);
  });
}

Digest tree_digest(const std::vector<TreeEntry>& entries) {
  Sha256 hash;
  for (const TreeEntry& entry : entries) {
    std::string line;
    switch (entry.kind) {
      case EntryKind::file:
        line = "file " + std::to_string(entry.mode) + " " + std::to_string(entry.size) + " " + digest_hex(entry.digest);
        break;
      case EntryKind::folder: line = "folder " + std::to_string(entry.mode); break;
      case EntryKind::link: line = "link " + entry.target; break;
      case EntryKind::absent: continue;
    }
    hash.update(line);
    // The length is given because a plain string would end at the NUL. File names can't contain
    // one, so it marks where each name starts and ends.
    hash.update("\0", 1);
    hash.update(entry.name);
    hash.update("\0", 1);
  }
  return hash.finish();
}

}  // namespace quorvanta::tree
