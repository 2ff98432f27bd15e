/*
 * Carries out changes beneath a TreeRoot relative to open folders: a name is resolved to its
 * parent's descriptor and a leaf, and the system call acts on that leaf. The faults object is
 * asked through `before` once the needed descriptors are open and any check for existence is done,
 * so work found unnecessary by then is not counted as a step. Unexpected failures leave through
 * fail_io, expected ones come back as false. Renames, links, removals and new folders are not
 * synced here; a caller that needs them to survive a power loss must sync the folders concerned
 * afterwards.
 */
#include "tree/tree_fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "tree/tree_error.h"
#include "tree/tree_parallel.h"

namespace quorvanta::tree {
namespace {

// `leaf` is filled by open_parent and means something only relative to the returned descriptor, so
// callers keep that descriptor until their system call is done.
UniqueFd parent_or_fail(const TreeRoot& root, std::string_view name, std::string& leaf, ErrorDetail operation) {
  UniqueFd parent = root.open_parent(name, leaf);
  if (!parent.valid()) fail_io(root.shown(name), operation, errno);
  return parent;
}

}  // namespace

void TreeFs::write_all(int fd, const void* data, std::size_t length, std::string_view shown) const {
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  // Each piece is a step of its own, so the process can also be ended in the middle of a file: 20
  // MiB go out as 8, 8 and 4 MiB when no write falls short.
  constexpr std::size_t kPiece = 8u << 20;
  while (length > 0) {
    const std::size_t piece = length < kPiece ? length : kPiece;
    before(TreeOp::write, shown);
    const ssize_t written = ::write(fd, bytes, piece);
    if (written < 0) {
      // Nothing was written when a signal interrupts the call, so the same piece is tried again
      // and counted as another step.
      if (errno == EINTR) continue;
      fail_io(shown, ErrorDetail::tree_write_failed, errno);
    }
    // A write may take less than the piece; advancing by what it took makes the next round start
    // at the first unwritten byte.
    bytes += written;
    length -= static_cast<std::size_t>(written);
  }
}

void TreeFs::sync(int fd, std::string_view shown) const {
  before(TreeOp::sync, shown);
  // EINVAL says that this kind of file cannot be synced, which is passed over; other errors mean
  // that the data may not be on the disk.
  if (::fsync(fd) != 0 && errno != EINVAL) fail_io(shown, ErrorDetail::tree_sync_failed, errno);
}

// A batch is opened, announced and synced before the next is opened, which bounds the descriptors
// in use: 600 names go as 256, 256 and 88.
void TreeFs::sync_all(const TreeRoot& root, const std::vector<std::string>& names, int flags, bool skip_missing) const {
  constexpr std::size_t kAtOnce = 256;  // held open at a time
  constexpr std::uint32_t kThreads = 16;
  for (std::size_t start = 0; start < names.size(); start += kAtOnce) {
    std::vector<UniqueFd> open;
    std::vector<std::string> shown;
    for (std::size_t k = start; k < names.size() && k < start + kAtOnce; ++k) {
      UniqueFd file(root.open(names[k], flags));
      if (!file.valid()) {
        if (skip_missing && (errno == ENOENT || errno == ENOTDIR || errno == ELOOP)) continue;
        fail_io(root.shown(names[k]), ErrorDetail::tree_open_to_sync_failed, errno);
      }
      // Both vectors grow together, so index i means the same file in each even after names were
      // skipped.
      open.push_back(std::move(file));
      shown.push_back(root.shown(names[k]));
    }
    // Asked on the calling thread and in the order of the names, so the k-th step does not depend
    // on how the threads below are scheduled. The whole batch is announced before its first fsync.
    for (const std::string& name : shown) before(TreeOp::sync, name);
    parallel_for(open.size(), kThreads, [&](std::size_t i) {
      if (::fsync(open[i].get()) != 0 && errno != EINVAL) fail_io(shown[i], ErrorDetail::tree_sync_failed, errno);
    });
  }
}

// The result is ignored, since a failure here only means that the later sync has more to do.
void TreeFs::start_writeback(int fd) { ::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE); }

void TreeFs::sync_folder(const TreeRoot& root, std::string_view name) const {
  UniqueFd folder(root.open(name, O_RDONLY | O_DIRECTORY));
  if (!folder.valid()) fail_io(root.shown(name), ErrorDetail::tree_open_to_sync_failed, errno);
  sync(folder.get(), root.shown(name));
}

void TreeFs::rename(const TreeRoot& root, std::string_view from, std::string_view to) const {
  std::string from_leaf;
  std::string to_leaf;
  UniqueFd from_parent = parent_or_fail(root, from, from_leaf, ErrorDetail::tree_open_parent_failed);
  UniqueFd to_parent = parent_or_fail(root, to, to_leaf, ErrorDetail::tree_open_parent_failed);
  // The step carries the destination's path, while a failure names the source, with the
  // destination as related.
  before(TreeOp::rename, root.shown(to));
  if (::renameat(from_parent.get(), from_leaf.c_str(), to_parent.get(), to_leaf.c_str()) != 0) {
    fail_io(root.shown(from), ErrorDetail::tree_rename_failed, errno, root.shown(to));
  }
}

bool TreeFs::unlink(const TreeRoot& root, std::string_view name) const {
  std::string leaf;
  UniqueFd parent = root.open_parent(name, leaf);
  if (!parent.valid()) {
    // Without its parent folder the name cannot exist either.
    if (errno == ENOENT) return false;
    fail_io(root.shown(name), ErrorDetail::tree_open_parent_failed, errno);
  }
  struct stat status {};
  // The link itself is looked at, not its target, so a dangling link is still found and removed.
  if (::fstatat(parent.get(), leaf.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) return false;
  before(TreeOp::unlink, root.shown(name));
  if (::unlinkat(parent.get(), leaf.c_str(), 0) != 0) {
    // The name can vanish between the check and the removal; the answer is then false although the
    // step was counted.
    if (errno == ENOENT) return false;
    fail_io(root.shown(name), ErrorDetail::tree_remove_failed, errno);
  }
  return true;
}

bool TreeFs::make_folder(const TreeRoot& root, std::string_view name, unsigned mode) const {
  std::string leaf;
  UniqueFd parent = parent_or_fail(root, name, leaf, ErrorDetail::tree_open_parent_failed);
  struct stat status {};
  // A file or a link at the name also gives false, so false does not prove that a folder is there.
  if (::fstatat(parent.get(), leaf.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0) return false;
  before(TreeOp::make_folder, root.shown(name));
  // The process's umask applies: mode 0777 under umask 022 makes 0755. An exact mode needs
  // change_mode afterwards.
  if (::mkdirat(parent.get(), leaf.c_str(), static_cast<mode_t>(mode)) != 0) {
    fail_io(root.shown(name), ErrorDetail::tree_make_folder_failed, errno);
  }
  return true;
}

bool TreeFs::remove_folder(const TreeRoot& root, std::string_view name) const {
  std::string leaf;
  UniqueFd parent = root.open_parent(name, leaf);
  if (!parent.valid()) return false;
  struct stat status {};
  if (::fstatat(parent.get(), leaf.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(status.st_mode)) {
    return false;
  }
  before(TreeOp::remove_folder, root.shown(name));
  if (::unlinkat(parent.get(), leaf.c_str(), AT_REMOVEDIR) != 0) {
    // The kernel checks for emptiness as it removes, so an entry added at the last moment keeps
    // the folder. Either of the first two errors may stand for a folder that is not empty.
    if (errno == ENOTEMPTY || errno == EEXIST || errno == ENOENT) return false;
    fail_io(root.shown(name), ErrorDetail::tree_remove_folder_failed, errno);
  }
  return true;
}

void TreeFs::make_link(const TreeRoot& root, std::string_view name, const std::string& target) const {
  std::string leaf;
  UniqueFd parent = parent_or_fail(root, name, leaf, ErrorDetail::tree_open_parent_failed);
  before(TreeOp::make_link, root.shown(name));
  // The target is stored as given and not resolved here; an existing name is not replaced but
  // fails.
  if (::symlinkat(target.c_str(), parent.get(), leaf.c_str()) != 0) {
    fail_io(root.shown(name), ErrorDetail::tree_make_link_failed, errno);
  }
}

bool TreeFs::hard_link(const TreeRoot& from_root, std::string_view from, const TreeRoot& to_root,
                       std::string_view to) const {
  std::string from_leaf;
  std::string to_leaf;
  UniqueFd from_parent = parent_or_fail(from_root, from, from_leaf, ErrorDetail::tree_open_parent_failed);
  UniqueFd to_parent = parent_or_fail(to_root, to, to_leaf, ErrorDetail::tree_open_parent_failed);
  before(TreeOp::hard_link, to_root.shown(to));
  if (::linkat(from_parent.get(), from_leaf.c_str(), to_parent.get(), to_leaf.c_str(), 0) == 0) return true;
  // These say that a link is not possible here, for instance across file systems, and leave the
  // caller to choose another way. A name already present at `to` is not among them and throws.
  if (errno == EXDEV || errno == EPERM || errno == EMLINK || errno == ENOTSUP || errno == EOPNOTSUPP) return false;
  fail_io(to_root.shown(to), ErrorDetail::tree_hard_link_failed, errno, from_root.shown(from));
}

void TreeFs::change_mode(int fd, unsigned mode, std::string_view shown) const {
  before(TreeOp::change_mode, shown);
  if (::fchmod(fd, static_cast<mode_t>(mode)) != 0) fail_io(shown, ErrorDetail::tree_set_mode_failed, errno);
}

void TreeFs::change_mode(const TreeRoot& root, std::string_view name, unsigned mode) const {
  // O_NONBLOCK keeps the open from waiting for a writer should the name be a FIFO.
  UniqueFd file(root.open(name, O_RDONLY | O_NONBLOCK));
  if (!file.valid()) {
    if (errno != EACCES) fail_io(root.shown(name), ErrorDetail::tree_open_to_set_mode_failed, errno);
    // A file without read permission: set it by name from its folder (the
    // name is not a link, or the open would have said ELOOP).
    std::string leaf;
    UniqueFd parent = parent_or_fail(root, name, leaf, ErrorDetail::tree_open_parent_failed);
    before(TreeOp::change_mode, root.shown(name));
    if (::fchmodat(parent.get(), leaf.c_str(), static_cast<mode_t>(mode), 0) != 0) {
      fail_io(root.shown(name), ErrorDetail::tree_set_mode_failed, errno);
    }
    return;
  }
  change_mode(file.get(), mode, root.shown(name));
}

}  // namespace quorvanta::tree
