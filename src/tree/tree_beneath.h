// Paths resolved beneath a tree's folder, never through a symbolic link.
//
// A bundle names entries by relative paths; a hostile one (or a tree changed
// while an update runs) could route a name through a link to somewhere
// outside the tree. Every file operation of an update therefore starts from
// an open handle on the tree's folder and resolves the rest of the name with
// `openat2(RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS)` where the kernel has it,
// or else one component at a time with `O_NOFOLLOW`: a link anywhere on the
// way is refused (ELOOP or ENOTDIR), and so is every way out of the tree.
#pragma once

#include <string>
#include <string_view>

namespace quorvanta::tree {

// A file descriptor that closes itself.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd();
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_ = -1;
};

enum class BeneathMode {
  automatic,  // openat2 where the kernel has it, else the walk
  walk,       // always the component-by-component walk (tests of the fallback)
};

class TreeRoot {
 public:
  // The folder `path` (which may itself be reached through links: the user
  // named it). Throws Error(tree_not_a_folder) when it is not a folder.
  TreeRoot(std::string path, BeneathMode mode = BeneathMode::automatic);

  const std::string& path() const { return path_; }
  int fd() const { return fd_.get(); }
  BeneathMode mode() const { return mode_; }

  // Opens `name` (relative, checked by the caller) beneath the root with
  // `flags` (O_NOFOLLOW is always added), `mode` for O_CREAT; -1 with errno
  // set when it can't be done. An empty name opens the root again.
  int open(std::string_view name, int flags, unsigned mode = 0) const;
  // The folder that holds `name`, opened beneath the root, and `name`'s last
  // component in `leaf`. Invalid with errno set when it can't be opened.
  UniqueFd open_parent(std::string_view name, std::string& leaf) const;

  // `name` shown with the tree's path before it, for messages.
  std::string shown(std::string_view name) const;

 private:
  std::string path_;
  UniqueFd fd_;
  BeneathMode mode_;
};

}  // namespace quorvanta::tree
