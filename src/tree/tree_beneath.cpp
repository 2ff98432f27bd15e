/*
 * Opens names beneath a folder whose handle TreeRoot keeps, refusing links and ways out.
 * TreeRoot::open tries openat2 and falls back to open_by_walk when the kernel lacks the call,
 * answers EPERM, or the mode asks for the walk; open_parent goes through open as well. What was
 * learned about openat2 is shared by the whole process. open returns a bare descriptor that the
 * caller has to own.
 */
#include "tree/tree_beneath.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "tree/tree_error.h"

namespace quorvanta::tree {
namespace {

// Whether openat2 answered with something other than ENOSYS once: older
// kernels and some sandboxes lack it, and asking every time costs a call.
std::atomic<int> openat2_known{0};  // 0 unknown, 1 there, -1 missing

// Each component is opened relative to the handle of the folder before it, so a folder renamed
// meanwhile can't redirect the walk. For "a/b/c", a and b are opened as folders, and the caller's
// flags and mode apply to c alone.
int open_by_walk(int root, std::string_view name, int flags, unsigned mode) {
  UniqueFd current(::openat(root, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!current.valid()) return -1;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = name.find('/', start);
    const std::string component(name.substr(start, end == std::string_view::npos ? name.npos : end - start));
    if (component.empty() || component == "." || component == "..") {
      // openat2 also gives EXDEV for a name that leaves the root. Empty components, as in "a//b"
      // or "a/", end here too.
      errno = EXDEV;
      return -1;
    }
    if (end == std::string_view::npos) {
      return ::openat(current.get(), component.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
    }
    UniqueFd next(::openat(current.get(), component.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next.valid()) return -1;
    current = std::move(next);
    start = end + 1;
  }
}

}  // namespace

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  // Without this test a self-move would close the descriptor and then keep its number.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.release();
  }
  return *this;
}

TreeRoot::TreeRoot(std::string path, BeneathMode mode) : path_(std::move(path)), mode_(mode) {
  fd_ = UniqueFd(::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd_.valid()) fail_not_a_tree(path_, errno);
}

int TreeRoot::open(std::string_view name, int flags, unsigned mode) const {
  if (name.empty()) return ::openat(fd_.get(), ".", flags | O_CLOEXEC, mode);
  if (mode_ == BeneathMode::automatic && openat2_known.load(std::memory_order_relaxed) >= 0) {
    open_how how{};
    how.flags = static_cast<unsigned>(flags | O_NOFOLLOW | O_CLOEXEC);
    // openat2 fails with EINVAL when a mode comes without O_CREAT; openat would ignore it.
    how.mode = (flags & O_CREAT) != 0 ? mode : 0;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    const std::string text(name);
    const long fd = ::syscall(SYS_openat2, fd_.get(), text.c_str(), &how, sizeof how);
    // EPERM can come from a sandbox or concern this one file, so the walk is tried but openat2 is
    // not marked as missing.
    if (fd >= 0 || (errno != ENOSYS && errno != EPERM)) {
      openat2_known.store(1, std::memory_order_relaxed);
      return static_cast<int>(fd);
    }
    if (errno == ENOSYS) openat2_known.store(-1, std::memory_order_relaxed);
  }
  return open_by_walk(fd_.get(), name, flags, mode);
}

UniqueFd TreeRoot::open_parent(std::string_view name, std::string& leaf) const {
  const std::size_t slash = name.rfind('/');
  leaf = std::string(slash == std::string_view::npos ? name : name.substr(slash + 1));
  // "a/b/c" gives the folder "a/b" and the leaf "c"; a plain "c" gives an empty folder, which open
  // takes as the root.
  const std::string_view folder = slash == std::string_view::npos ? std::string_view() : name.substr(0, slash);
  return UniqueFd(open(folder, O_RDONLY | O_DIRECTORY));
}

std::string TreeRoot::shown(std::string_view name) const {
  if (name.empty()) return path_;
  if (!path_.empty() && path_.back() == '/') return path_ + std::string(name);
  return path_ + "/" + std::string(name);
}

}  // namespace quorvanta::tree
