// Every change an update makes to a file system, through one object, so
// that a test can end the process at any one of them.
//
// `TreeFaults` is the seam: it is asked before each write, sync, rename,
// unlink, folder made or removed, link made and mode changed, with its
// kind and the path. The crash tests end the process in it at the k-th
// operation and check that the next run finishes (or rolls back) the
// update. Without faults every operation is simply done.
//
// Each operation throws Error (cant_read or cant_write, a tree_..._failed
// detail and the system's error number) naming the path when it fails, except
// where the header says a result is told instead.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tree/tree_beneath.h"

namespace quorvanta::tree {

enum class TreeOp { write, sync, rename, unlink, make_folder, remove_folder, make_link, hard_link, change_mode };

class TreeFaults {
 public:
  virtual ~TreeFaults() = default;
  // Called before `op` on `path` is done; may end the process or throw.
  virtual void before(TreeOp op, std::string_view path) = 0;
};

class TreeFs {
 public:
  explicit TreeFs(TreeFaults* faults = nullptr) : faults_(faults) {}

  // Writes all of `data` to `fd` (the file `shown` in messages).
  void write_all(int fd, const void* data, std::size_t length, std::string_view shown) const;
  // Makes an open file's content, or a folder's entries, durable.
  void sync(int fd, std::string_view shown) const;
  // Syncs the files or folders `names` beneath `root` (each opened with
  // `flags`; one that is not there, or no longer a folder (or is a link), is passed over
  // when `skip_missing`) at
  // once, on threads of their own, some hundreds at a time: the file system
  // commits them together where one after another would wait for each. The
  // steps are counted first, in order, as syncs one by one would be.
  void sync_all(const TreeRoot& root, const std::vector<std::string>& names, int flags,
                bool skip_missing = false) const;
  // Starts writing the file's bytes to the disk and returns at once, so that
  // other work runs while the disk writes; its `sync` then waits less. Not a
  // step an update depends on (the sync is), so never refused.
  static void start_writeback(int fd);
  // Syncs the folder `name` beneath `root` ("" for the root itself).
  void sync_folder(const TreeRoot& root, std::string_view name) const;
  // Renames `from` to `to`, both beneath `root` (over a file at `to`).
  void rename(const TreeRoot& root, std::string_view from, std::string_view to) const;
  // Removes the file or link `name`; false when it was not there.
  bool unlink(const TreeRoot& root, std::string_view name) const;
  // Makes the folder `name` with `mode`; false when something is there.
  bool make_folder(const TreeRoot& root, std::string_view name, unsigned mode) const;
  // Removes the folder `name` when it is empty: true when it is gone, false
  // when it still holds something (left as it is) or was not there.
  bool remove_folder(const TreeRoot& root, std::string_view name) const;
  void make_link(const TreeRoot& root, std::string_view name, const std::string& target) const;
  // A hard link `to` (beneath `to_root`) of `from` (beneath `from_root`);
  // false, with nothing made, where the file system does not allow one.
  bool hard_link(const TreeRoot& from_root, std::string_view from, const TreeRoot& to_root, std::string_view to) const;
  void change_mode(int fd, unsigned mode, std::string_view shown) const;
  // Sets the mode of the file or folder `name` (never through a link).
  void change_mode(const TreeRoot& root, std::string_view name, unsigned mode) const;

  void before(TreeOp op, std::string_view path) const {
    if (faults_ != nullptr) faults_->before(op, path);
  }

 private:
  TreeFaults* faults_;
};

}  // namespace quorvanta::tree
