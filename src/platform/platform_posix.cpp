// POSIX implementation of the platform calls.
#include "platform/platform.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <string_view>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#if defined(__linux__)
#include <linux/magic.h>
#include <sys/vfs.h>
#endif

namespace quorvanta::platform {

void sleep_ms(unsigned milliseconds) {
  timespec wanted{};
  wanted.tv_sec = static_cast<time_t>(milliseconds / 1000);
  wanted.tv_nsec = static_cast<long>(milliseconds % 1000) * 1000000L;
  while (nanosleep(&wanted, &wanted) != 0 && errno == EINTR) {
  }
}

bool stdin_is_terminal() { return isatty(STDIN_FILENO) == 1; }

bool stdin_is_script() {
  struct stat info {};
  if (fstat(STDIN_FILENO, &info) != 0) return false;
  return S_ISFIFO(info.st_mode) || S_ISREG(info.st_mode) || S_ISSOCK(info.st_mode);
}

bool stderr_is_terminal() { return isatty(STDERR_FILENO) == 1; }

bool stderr_shows_dim_text() { return stderr_is_terminal(); }

void console_use_utf8() {}

std::string recorded_file_name(const std::string& recorded) { return recorded; }

namespace {

// A byte read ahead of its time by `stdin_read_byte`, or -1.
int pending_input = -1;

int read_raw_byte() {
  // Read straight from the descriptor: the line chooser and the waits for
  // Enter share standard input with nothing else, and an unbuffered read
  // never takes more of a script's input than the one byte asked for.
  unsigned char byte = 0;
  for (;;) {
    ssize_t got = read(STDIN_FILENO, &byte, 1);
    if (got == 1) return byte;
    if (got < 0 && errno == EINTR) continue;
    return -1;
  }
}

}  // namespace

int stdin_read_byte() {
  // A CR LF pair is one line end, so that Enter in a script written on
  // Windows satisfies one wait and not two. A CR not followed by LF is
  // kept, and the byte after it is held for the next call. A terminal turns
  // the Enter key into LF itself; its input is never read ahead, so a wait
  // never blocks for a key beyond the one it asked for.
  int byte = pending_input;
  pending_input = -1;
  if (byte < 0) byte = read_raw_byte();
  if (byte != '\r' || isatty(STDIN_FILENO) == 1) return byte;
  int next = read_raw_byte();
  if (next == '\n') return '\n';
  pending_input = next;
  return '\r';
}

OpenProblem open_problem(const std::string& path, bool for_writing) {
  struct stat info {};
  if (stat(path.c_str(), &info) == 0) {
    if (S_ISDIR(info.st_mode)) return OpenProblem::folder;
    if (!S_ISREG(info.st_mode)) return OpenProblem::not_a_file;
    if (access(path.c_str(), for_writing ? W_OK : R_OK) != 0 && errno == EACCES) return OpenProblem::no_permission;
    if (!for_writing) return OpenProblem::unknown;
  } else if (errno == EACCES) {
    return OpenProblem::no_permission;
  } else if (errno != ENOENT && errno != ENOTDIR) {
    return OpenProblem::unknown;
  }
  // The file is missing, or it is an output, which is written beside its
  // path: its folder must exist (and for an output be writable).
  std::size_t slash = path.find_last_of('/');
  std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  struct stat folder_info {};
  if (stat(folder.c_str(), &folder_info) != 0) {
    return errno == EACCES ? OpenProblem::no_permission : OpenProblem::missing_folder;
  }
  if (!S_ISDIR(folder_info.st_mode)) return OpenProblem::missing_folder;
  if (!for_writing) return OpenProblem::missing;
  if (access(folder.c_str(), W_OK | X_OK) != 0 && errno == EACCES) return OpenProblem::no_permission;
  return OpenProblem::unknown;
}

void stderr_write(const char* data, std::size_t size) {
  while (size > 0) {
    ssize_t put = write(STDERR_FILENO, data, size);
    if (put < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data += put;
    size -= static_cast<std::size_t>(put);
  }
}

PathKind path_kind(const std::string& path) {
  if (path.empty()) return PathKind::unknown;
  struct stat info {};
  if (stat(path.c_str(), &info) != 0) {
    if (errno == ELOOP) return PathKind::link_loop;
    return errno == ENOENT ? PathKind::missing : PathKind::unknown;
  }
  if (S_ISREG(info.st_mode)) return PathKind::regular;
  return S_ISDIR(info.st_mode) ? PathKind::folder : PathKind::special;
}

std::FILE* open_read(const std::string& path) {
  if (path.empty()) return nullptr;
  // Without blocking: opening a FIFO that has no writer would wait for one
  // for ever. Not inherited by a chooser the tool starts, and a terminal
  // device never becomes the process's controlling terminal.
  int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  // Only a regular file has an end and bytes that stay put: a folder fails
  // every read, a device or a FIFO blocks or never ends.
  struct stat info {};
  const int flags = fcntl(fd, F_GETFL);
  std::FILE* stream = nullptr;
  if (fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && flags >= 0 && fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0) {
    stream = fdopen(fd, "rb");
  }
  if (stream == nullptr) close(fd);
  return stream;
}

bool seek(std::FILE* stream, std::uint64_t offset) {
  if (offset > static_cast<std::uint64_t>(INT64_MAX)) return false;
  return fseeko(stream, static_cast<off_t>(offset), SEEK_SET) == 0;
}

bool seek_end(std::FILE* stream) { return fseeko(stream, 0, SEEK_END) == 0; }

std::int64_t tell(std::FILE* stream) { return static_cast<std::int64_t>(ftello(stream)); }

namespace {

std::string folder_of(const std::string& path) {
  std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string base_of(const std::string& path) {
  std::size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

mode_t current_umask() {
  mode_t mask = umask(0);
  umask(mask);
  return mask;
}

}  // namespace

std::optional<std::string> resolve_output_path(const std::string& path) {
  // Linux's own limit on the links followed in one lookup (SYMLOOP_MAX).
  constexpr int kMostLinks = 40;
  std::string current = path;
  // Follow a chain of links by hand: realpath() gives up on a link whose
  // target does not exist yet, and that is a file we are about to create.
  for (int hops = 0; hops <= kMostLinks; ++hops) {
    struct stat info {};
    if (lstat(current.c_str(), &info) != 0) {
      // A folder on the way that is itself a looping link.
      if (errno == ELOOP) return std::nullopt;
      return current;
    }
    if (!S_ISLNK(info.st_mode)) return current;
    std::string target(static_cast<std::size_t>(PATH_MAX), '\0');
    ssize_t length = readlink(current.c_str(), target.data(), target.size());
    if (length <= 0 || static_cast<std::size_t>(length) >= target.size()) return std::nullopt;
    target.resize(static_cast<std::size_t>(length));
    if (target[0] != '/') target = folder_of(current) + "/" + target;
    current = std::move(target);
  }
  // A chain that does not end within the limit: a loop, or as good as one.
  return std::nullopt;
}

namespace {

bool unnamed_temp_allowed = true;

// The permission bits, owner and group the replacement of `target` gets.
struct OutputOwnership {
  mode_t mode = 0;
  bool keep_owner = false;  // `target` exists: keep its owner and group
  uid_t owner = 0;
  gid_t group = 0;
};

OutputOwnership ownership_for_output(const std::string& target) {
  OutputOwnership wanted;
  struct stat info {};
  if (stat(target.c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
    wanted.mode = static_cast<mode_t>(info.st_mode & 07777);
    wanted.keep_owner = true;
    wanted.owner = info.st_uid;
    wanted.group = info.st_gid;
  } else {
    wanted.mode = static_cast<mode_t>(0666 & ~current_umask());
  }
  return wanted;
}

// Gives the new file the replaced one's owner and group where the process
// may: root can give any, others only a group they belong to. Not being
// allowed is no failure: the file is then the process's, as any new file.
void keep_owner(int fd, const OutputOwnership& wanted) {
  if (!wanted.keep_owner) return;
  struct stat now {};
  if (fstat(fd, &now) != 0 || (now.st_uid == wanted.owner && now.st_gid == wanted.group)) return;
  if (fchown(fd, wanted.owner, wanted.group) == 0 || now.st_gid == wanted.group) return;
  // Not root: the group alone, where the process is in it.
  if (fchown(fd, static_cast<uid_t>(-1), wanted.group) != 0) {
    // Not in it either: the file keeps the process's group.
  }
}

std::string proc_fd_path(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// An unnamed file in the target's folder, or -1 when the file system (or an
// old kernel) has none, or when /proc, which gives it its name later, is not
// there to do so.
int open_unnamed(const std::string& folder) {
  if (!unnamed_temp_allowed) return -1;
#ifdef O_TMPFILE
  int fd = open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  struct stat by_fd {};
  struct stat by_proc {};
  if (fstat(fd, &by_fd) == 0 && stat(proc_fd_path(fd).c_str(), &by_proc) == 0 && by_fd.st_ino == by_proc.st_ino &&
      by_fd.st_dev == by_proc.st_dev) {
    return fd;
  }
  close(fd);
#else
  (void)folder;
#endif
  return -1;
}

// ".<name>.qvtmp-" and six characters. A name near the file system's limit
// (255 bytes) is shortened first, so that any file that can be written can
// be written through a temporary file.
std::string temp_name_pattern(const std::string& target) {
  constexpr std::size_t kLongestKept = 255 - std::char_traits<char>::length("..qvtmp-XXXXXX");
  std::string base = base_of(target);
  if (base.size() > kLongestKept) base.resize(kLongestKept);
  return folder_of(target) + "/." + base + ".qvtmp-";
}

// Six characters that are different on every call, from the pid, the clock
// and a counter; a name that is taken anyway is simply tried again.
std::string temp_name_suffix() {
  static std::atomic<unsigned> counter{0};
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  unsigned long mix = static_cast<unsigned long>(now.tv_nsec) ^ (static_cast<unsigned long>(getpid()) << 20) ^
                      (static_cast<unsigned long>(++counter) * 2654435761ul);
  static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::string suffix;
  for (int i = 0; i < 6; ++i) {
    suffix += kAlphabet[mix % 62];
    mix /= 62;
  }
  return suffix;
}

// A temporary file is locked (flock) from its creation until it has been
// renamed into place or removed, by a descriptor of its own that outlives
// the stream: so a file under a temporary name that nobody holds locked is
// the leftover of a run that has ended, whatever ended it, even a SIGKILL
// or a power cut, which leave no other trace. The lock goes with the
// process, so neither a process id used again nor a clock tells wrong.
enum class TempLock { taken, held_elsewhere, unsupported };

TempLock lock_temp(int fd) {
  if (flock(fd, LOCK_EX | LOCK_NB) == 0) return TempLock::taken;
  return errno == EWOULDBLOCK ? TempLock::held_elsewhere : TempLock::unsupported;
}

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// ".<name>.qvtmp-" and six letters or digits, as temp_name_pattern and
// mkostemp make them.
bool is_temp_name(std::string_view name) {
  constexpr std::string_view kMark = ".qvtmp-";
  constexpr std::size_t kSuffix = 6;
  if (name.size() < 2 + kMark.size() + kSuffix || name[0] != '.') return false;
  if (name.substr(name.size() - kSuffix - kMark.size(), kMark.size()) != kMark) return false;
  for (char c : name.substr(name.size() - kSuffix)) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
  }
  return true;
}

// A file system on this machine's own disks or memory, where every process
// that can reach a file sees its lock. Elsewhere (NFS, SMB, FUSE, ...) a
// lock may be seen on this machine only, so a file another machine writes
// can look unlocked.
bool locks_are_seen_by_all(int folder) {
#if defined(__linux__)
  struct statfs info {};
  if (fstatfs(folder, &info) != 0) return false;
  switch (static_cast<unsigned long>(info.f_type)) {
    case EXT4_SUPER_MAGIC:  // ext2, ext3 and ext4 alike
    case XFS_SUPER_MAGIC:
    case BTRFS_SUPER_MAGIC:
    case TMPFS_MAGIC:
    case RAMFS_MAGIC:
    case F2FS_SUPER_MAGIC:
    case OVERLAYFS_SUPER_MAGIC:
    case MSDOS_SUPER_MAGIC:
    case 0x2FC12FC1:  // zfs
    case 0x2011BAB0:  // exfat
    case 0x7366746E:  // ntfs3
      return true;
    default: return false;
  }
#else
  (void)folder;
  return false;
#endif
}

// Where a lock may not be seen by all, a leftover is removed only once it
// has not been written for this long: no run of the tool waits that long
// between the writes of an output.
constexpr time_t kUnwrittenForSeconds = 24 * 60 * 60;

// Removes the temporary files in `folder` that runs now ended left behind:
// those of this user that nobody holds locked. Each is removed while this
// process holds its lock, after checking that its name still leads to the
// file locked, so a run that creates a file under a name just then, or
// another run cleaning the same folder, never loses one.
void remove_temp_leftovers(const std::string& folder) {
  DIR* listing = opendir(folder.c_str());
  if (listing == nullptr) return;
  const int folder_fd = dirfd(listing);
  const bool all_see_locks = locks_are_seen_by_all(folder_fd);
  const uid_t user = geteuid();
  const time_t now = std::time(nullptr);
  while (const dirent* entry = readdir(listing)) {
    const char* name = entry->d_name;
    if (!is_temp_name(name)) continue;
    struct stat by_name {};
    if (fstatat(folder_fd, name, &by_name, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(by_name.st_mode) ||
        by_name.st_uid != user || (!all_see_locks && now - by_name.st_mtime < kUnwrittenForSeconds)) {
      continue;
    }
    const int fd = openat(folder_fd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat by_fd {};
    struct stat still {};
    if (fstat(fd, &by_fd) == 0 && same_file(by_fd, by_name) && lock_temp(fd) == TempLock::taken &&
        fstatat(folder_fd, name, &still, AT_SYMLINK_NOFOLLOW) == 0 && same_file(still, by_fd)) {
      unlinkat(folder_fd, name, 0);
    }
    close(fd);
  }
  closedir(listing);
}

// A new named temporary file beside `target` in `name`, locked and, once
// locked, still under that name: a run cleaning the folder may have taken
// it for a leftover in the moment between (it then holds the lock, or has
// removed the name), and another name is tried. -1 when none can be made.
int create_named_temp(const std::string& target, std::string& name) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    name = temp_name_pattern(target) + "XXXXXX";
    const int fd = mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) return -1;
    // Without locks on this file system a later run can't tell, and leaves it.
    struct stat by_fd {};
    struct stat by_name {};
    if (lock_temp(fd) != TempLock::held_elsewhere && fstat(fd, &by_fd) == 0 && lstat(name.c_str(), &by_name) == 0 &&
        same_file(by_fd, by_name)) {
      return fd;
    }
    close(fd);
  }
  return -1;
}

}  // namespace

std::optional<TempFile> create_temp_beside(const std::string& target) {
  const OutputOwnership wanted = ownership_for_output(target);
  remove_temp_leftovers(folder_of(target));
  std::string name;
  int fd = open_unnamed(folder_of(target));
  if (fd >= 0) {
    // Locked already, should it get its name (name_temp) and then be left.
    lock_temp(fd);
  } else {
    fd = create_named_temp(target, name);
    if (fd < 0) return std::nullopt;
  }
  // Owner first: a change of owner clears the set-user-ID and set-group-ID
  // bits, which the mode then puts back.
  keep_owner(fd, wanted);
  std::FILE* stream = nullptr;
  if (fchmod(fd, wanted.mode) != 0 || (stream = fdopen(fd, "wb")) == nullptr) {
    if (!name.empty()) unlink(name.c_str());
    close(fd);
    return std::nullopt;
  }
  // The lock lasts as long as any descriptor of the file is open: this one
  // keeps it from the stream's close to the rename.
  return TempFile{stream, name, fcntl(fd, F_DUPFD_CLOEXEC, 0)};
}

void release_temp_lock(int& lock) {
  if (lock >= 0) close(lock);
  lock = -1;
}

bool name_temp(TempFile& temp, const std::string& target) {
  if (!temp.path.empty()) return true;
  std::string source = proc_fd_path(fileno(temp.stream));
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = temp_name_pattern(target) + temp_name_suffix();
    if (linkat(AT_FDCWD, source.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
      temp.path = std::move(name);
      return true;
    }
    if (errno != EEXIST) return false;
  }
  return false;
}

std::FILE* reopen_read(std::FILE* stream, const std::string& path) {
  // Through /proc the file is found without a name; a named one is opened
  // by name where /proc is missing.
  std::FILE* again = std::fopen(proc_fd_path(fileno(stream)).c_str(), "rbe");
  if (again == nullptr && !path.empty()) again = std::fopen(path.c_str(), "rbe");
  return again;
}

void use_unnamed_temp_files(bool allowed) { unnamed_temp_allowed = allowed; }

bool sync_file(std::FILE* stream) { return fsync(fileno(stream)) == 0; }

bool replace_file(const std::string& from, const std::string& to) {
  if (rename(from.c_str(), to.c_str()) != 0) return false;
  // The rename itself lives in the folder: sync it so the new name survives
  // a power cut. A folder that can't be opened for this is no failure of
  // the replacement, which has already happened.
  int folder = open(folder_of(to).c_str(), O_RDONLY | O_DIRECTORY);
  if (folder >= 0) {
    fsync(folder);
    close(folder);
  }
  return true;
}

bool remove_file(const std::string& path) { return unlink(path.c_str()) == 0; }

std::size_t read_at(std::FILE* stream, std::uint64_t offset, void* buffer, std::size_t size) {
  const int descriptor = fileno(stream);
  auto* bytes = static_cast<unsigned char*>(buffer);
  std::size_t done = 0;
  while (done < size) {
    const ssize_t got = pread(descriptor, bytes + done, size - done, static_cast<off_t>(offset + done));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    done += static_cast<std::size_t>(got);
  }
  return done;
}

void advise_large_pages(void* memory, std::size_t size) {
#if defined(MADV_HUGEPAGE)
  // madvise works on whole pages: the part of the range they cover.
  const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  const auto begin = (reinterpret_cast<std::uintptr_t>(memory) + page - 1) / page * page;
  const auto end = (reinterpret_cast<std::uintptr_t>(memory) + size) / page * page;
  if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
  (void)memory;
  (void)size;
#endif
}

bool stdout_is_terminal() { return isatty(STDOUT_FILENO) == 1; }

bool stdout_is_file(const std::string& path) {
  struct stat out {};
  struct stat file {};
  return fstat(STDOUT_FILENO, &out) == 0 && S_ISREG(out.st_mode) && stat(path.c_str(), &file) == 0 &&
         same_file(out, file);
}

std::int64_t stdin_read(void* buffer, std::size_t size, int& error) {
  for (;;) {
    ssize_t got = read(STDIN_FILENO, buffer, size);
    if (got >= 0) return got;
    if (errno == EINTR) continue;
    error = errno;
    return -1;
  }
}

bool stdout_write(const void* data, std::size_t size, int& error) {
  const char* next = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t put = write(STDOUT_FILENO, next, size);
    if (put < 0) {
      if (errno == EINTR) continue;
      error = errno;
      return false;
    }
    next += put;
    size -= static_cast<std::size_t>(put);
  }
  return true;
}

namespace {

// strerror_r comes in two forms: the XSI one fills the buffer and returns
// 0, GNU's returns the text (which may or may not be in the buffer).
[[maybe_unused]] const char* error_text_of(int result, const char* buffer) { return result == 0 ? buffer : nullptr; }
[[maybe_unused]] const char* error_text_of(const char* result, const char*) { return result; }

}  // namespace

std::string error_text(int error_number) {
  if (error_number == 0) return {};
  char buffer[256] = {};
  const char* text = error_text_of(strerror_r(error_number, buffer, sizeof buffer), buffer);
  if (text == nullptr || *text == '\0') return "Unknown error " + std::to_string(error_number);
  return text;
}

}  // namespace quorvanta::platform
