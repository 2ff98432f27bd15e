#include "tree/tree_apply.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <unordered_map>

#include "tree/tree_error.h"
#include "tree/tree_journal.h"
#include "tree/tree_names.h"
#include "tree/tree_parallel.h"

namespace quorvanta::tree {
namespace {

// Deltas read from the bundle are held until this many bytes wait, then
// built together on the threads.
constexpr std::uint64_t kBatchBytes = 256u << 20;
// New files up to this size are built in memory and written out; larger
// ones are built in their staged file, mapped.
constexpr std::uint64_t kLargestHeld = 64u << 20;

// What is at a name of the tree now.
struct Found {
  bool reachable = true;  // false: a folder on the way is a link or not a folder
  EntryState state;
};

Found look(const TreeRoot& root, const std::string& name) {
  Found found;
  std::string leaf;
  UniqueFd parent = root.open_parent(name, leaf);
  if (!parent.valid()) {
    found.reachable = errno == ENOENT;
    return found;
  }
  struct stat status {};
  if (::fstatat(parent.get(), leaf.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) return found;
  found.state.mode = static_cast<std::uint32_t>(status.st_mode) & 0777u;
  if (S_ISREG(status.st_mode)) {
    found.state.kind = EntryKind::file;
    found.state.size = static_cast<std::uint64_t>(status.st_size);
  } else if (S_ISDIR(status.st_mode)) {
    found.state.kind = EntryKind::folder;
  } else if (S_ISLNK(status.st_mode)) {
    found.state.kind = EntryKind::link;
    found.state.mode = 0777;
    std::string target(4097, '\0');
    const ssize_t length = ::readlinkat(parent.get(), leaf.c_str(), target.data(), target.size());
    if (length >= 0) target.resize(static_cast<std::size_t>(length));
    found.state.target = target;
  } else {
    found.state.kind = EntryKind::link;  // a device or a pipe: never what a bundle expects
    found.state.target = "\n(special)";
  }
  return found;
}

Digest digest_at(const TreeRoot& root, const std::string& name) {
  UniqueFd file(root.open(name, O_RDONLY | O_NONBLOCK));
  if (!file.valid()) fail_io(root.shown(name), ErrorDetail::tree_read_failed, errno);
  ::posix_fadvise(file.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  return digest_of_fd(file.get(), root.shown(name));
}

std::int64_t kind_number(EntryKind kind) { return static_cast<std::int64_t>(kind); }

// How what is there at `name` differs from `expected`, as a part of a
// failure, or nullopt when it does not. Folders are compared by kind alone
// (umasks differ between machines); files by size, mode and, when `digest`
// (what is there) is given, the tag of their content.
std::optional<Error> difference(const std::string& name, const EntryState& expected, const EntryState& actual,
                                const Digest* digest) {
  if (expected.kind != actual.kind) {
    if (expected.kind == EntryKind::absent) {
      return error_part(ErrorDetail::entry_there_already, name).with_actual(kind_number(actual.kind));
    }
    return error_part(ErrorDetail::entry_kind_differs, name)
        .with_numbers(kind_number(expected.kind), kind_number(actual.kind));
  }
  switch (expected.kind) {
    case EntryKind::file:
      if (expected.size != actual.size) {
        return error_part(ErrorDetail::entry_size_differs, name)
            .with_numbers(static_cast<std::int64_t>(expected.size), static_cast<std::int64_t>(actual.size));
      }
      if (digest != nullptr && tag_of(*digest) != expected.tag) {
        return error_part(ErrorDetail::entry_content_differs, name);
      }
      if (expected.mode != actual.mode) return error_part(ErrorDetail::entry_mode_differs, name);
      return std::nullopt;
    case EntryKind::link:
      if (expected.target == actual.target) return std::nullopt;
      return error_part(ErrorDetail::entry_link_differs, name);
    default: return std::nullopt;
  }
}

// A region the new file is built in: the staged file mapped, or (verify)
// memory that is never written anywhere.
class Region {
 public:
  Region() = default;
  Region(const Region&) = delete;
  Region& operator=(const Region&) = delete;
  ~Region() {
    if (bytes_ != nullptr) ::munmap(bytes_, size_);
  }
  // The file `fd` grown to `size` bytes (blocks reserved, so a full disk
  // fails here and not as a fault in the mapping) and mapped.
  void map_file(int fd, std::uint64_t size, const std::string& shown) {
    size_ = size;
    if (size == 0) return;
    const int reserved = ::posix_fallocate(fd, 0, static_cast<off_t>(size));
    if (reserved != 0) fail_io(shown, ErrorDetail::tree_reserve_failed, reserved);
    void* bytes = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (bytes == MAP_FAILED) fail_io(shown, ErrorDetail::tree_write_failed, errno);
    bytes_ = static_cast<std::uint8_t*>(bytes);
  }
  void map_memory(std::uint64_t size) {
    size_ = size;
    if (size == 0) return;
    // Populated at once: cheaper than a fault for every page.
    void* bytes = ::mmap(nullptr, size, PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_POPULATE, -1, 0);
    if (bytes == MAP_FAILED) throw std::bad_alloc();
    bytes_ = static_cast<std::uint8_t*>(bytes);
  }
  std::uint8_t* bytes() { return bytes_; }
  std::uint64_t size() const { return size_; }

 private:
  std::uint8_t* bytes_ = nullptr;
  std::uint64_t size_ = 0;
};

// A file of the tree mapped for reading, as a source for patch_apply.
class MappedSource final : public ByteSource {
 public:
  MappedSource(const TreeRoot& root, const std::string& name, std::uint64_t size)
      : name_(root.shown(name)), size_(size) {
    UniqueFd file(root.open(name, O_RDONLY | O_NONBLOCK));
    if (!file.valid()) fail_io(name_, ErrorDetail::tree_read_failed, errno);
    struct stat status {};
    if (::fstat(file.get(), &status) != 0 || static_cast<std::uint64_t>(status.st_size) != size) {
      fail_changed(root.path(), name, ErrorDetail::entry_changed_while_updated);
    }
    if (size == 0) return;
    void* bytes = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, file.get(), 0);
    if (bytes == MAP_FAILED) fail_io(name_, ErrorDetail::tree_read_failed, errno);
    bytes_ = static_cast<const std::uint8_t*>(bytes);
  }
  ~MappedSource() override {
    if (bytes_ != nullptr) ::munmap(const_cast<std::uint8_t*>(bytes_), size_);
  }
  const std::string& name() const override { return name_; }
  std::uint64_t size() const override { return size_; }
  const std::uint8_t* bytes() const override { return bytes_; }
  std::size_t read_at(std::uint64_t offset, void* buffer, std::size_t length) override {
    if (offset >= size_) return 0;
    const std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(length, size_ - offset));
    std::memcpy(buffer, bytes_ + offset, piece);
    return piece;
  }

 private:
  std::string name_;
  std::uint64_t size_;
  const std::uint8_t* bytes_ = nullptr;
};

enum class Mode { in_place, beside, verify };

// Removes the partial new tree `leaf` in `holder`, deepest entries first.
void remove_partial(const TreeRoot& holder, const std::string& leaf, const TreeFs& fs) {
  const TreeRoot partial(holder.shown(leaf));
  const ScanRules none;
  const std::vector<TreeEntry> inside = scan_tree(partial, none);
  for (auto entry = inside.rbegin(); entry != inside.rend(); ++entry) {
    if (entry->kind == EntryKind::folder) {
      fs.remove_folder(partial, entry->name);
    } else {
      fs.unlink(partial, entry->name);
    }
  }
  fs.remove_folder(holder, leaf);
}

// One run of apply, verify or --to.
class Update {
 public:
  Update(const std::string& dir, const std::string& bundle, const ApplyOptions& options, Mode mode)
      : root_(dir, options.beneath),
        bundle_(bundle),
        options_(options),
        mode_(mode),
        fs_(options.faults),
        threads_(thread_count(options.threads)) {}

  TreeRoot& root() { return root_; }
  const TreeFs& fs() const { return fs_; }

  void lock(bool exclusive) {
    if (::flock(root_.fd(), (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB) != 0) {
      if (errno == EWOULDBLOCK) fail_tree_busy(root_.path());
      fail_io(root_.path(), ErrorDetail::tree_lock_failed, errno);
    }
  }

  ApplyResult run(BundleReader& reader, Manifest manifest);

 private:
  struct Built {
    std::size_t entry;
    std::string payload;  // patch: the delta
  };

  bool preflight();
  void check_rebuilt();
  void sync_built() const;
  void check_case_collisions() const;
  void check_free_space() const;
  void stage_prepare();
  void build_file(std::size_t entry, std::string_view payload, BundleReader* reader);
  void build_link(std::size_t entry);
  void build_all(BundleReader& reader);
  void carry_unchanged();
  Journal journal() const;
  std::string built_name(std::size_t entry) const {
    return mode_ == Mode::in_place ? staged_name(entry) : manifest_.entries[entry].name;
  }
  const TreeRoot& out_root() const { return mode_ == Mode::beside ? *part_root_ : root_; }
  void advance(std::uint64_t bytes) {
    const std::uint64_t now = done_ += bytes;
    if (options_.progress && !options_.progress(now, total_)) cancelled_ = true;
  }

  TreeRoot root_;
  std::string bundle_;
  ApplyOptions options_;
  Mode mode_;
  TreeFs fs_;
  std::uint32_t threads_;
  Manifest manifest_;
  std::unordered_map<std::string, std::size_t> by_name_;
  std::unique_ptr<TreeRoot> parent_root_;  // beside: the folder that holds the new tree
  std::unique_ptr<TreeRoot> part_root_;    // beside: the new tree while it is built
  std::string part_name_;
  std::string to_leaf_;
  std::vector<TreeEntry> carried_;  // beside: what the update leaves as it is
  ApplyResult result_;
  std::atomic<std::uint64_t> done_{0};
  std::uint64_t total_ = 0;
  std::atomic<bool> cancelled_{false};
  std::atomic<std::uint64_t> files_built_{0};
  // The digests of the files preflight found at the names the update
  // touches or reads, and of each entry's new file as it was built.
  std::unordered_map<std::string, Digest> found_digests_;
  std::vector<Digest> new_digests_;
};

// Checks the tree against the manifest. False when the tree is the new
// tree already (in place only); throws when it is neither.
bool Update::preflight() {
  const std::vector<ManifestEntry>& entries = manifest_.entries;
  for (std::size_t i = 0; i < entries.size(); ++i) by_name_.emplace(entries[i].name, i);

  // What is there now at every name the update touches or reads.
  std::vector<std::string> names;
  for (const ManifestEntry& entry : entries) {
    names.push_back(entry.name);
    if (entry.has_source() && by_name_.count(entry.source) == 0) names.push_back(entry.source);
  }
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  std::vector<Found> found(names.size());
  std::vector<Digest> digests(names.size());
  // Bytes, not a vector<bool>: the threads set them side by side, and bits
  // of one word can't be set by several threads at once.
  std::vector<std::uint8_t> digested(names.size(), 0);
  std::unordered_map<std::string, std::size_t> index;
  for (std::size_t i = 0; i < names.size(); ++i) index.emplace(names[i], i);
  std::vector<bool> wanted(names.size(), false);
  for (const ManifestEntry& entry : entries) {
    if (entry.old_state.kind == EntryKind::file || entry.new_state.kind == EntryKind::file) {
      wanted[index[entry.name]] = true;
    }
    if (entry.has_source()) wanted[index[entry.source]] = true;
  }
  parallel_for(names.size(), threads_, [&](std::size_t i) {
    found[i] = look(root_, names[i]);
    if (wanted[i] && found[i].state.kind == EntryKind::file) {
      digests[i] = digest_at(root_, names[i]);
      digested[i] = 1;
    }
  });

  for (std::size_t i = 0; i < names.size(); ++i) {
    if (digested[i]) found_digests_.emplace(names[i], digests[i]);
  }
  auto digest_there = [&](const std::string& name) -> const Digest& { return found_digests_.at(name); };

  std::map<std::string, Error> against_old;  // by name: each file that is not what the bundle needs
  bool is_new_tree = true;
  for (const ManifestEntry& entry : entries) {
    const std::size_t at = index.at(entry.name);
    const Found& now = found[at];
    if (!now.reachable) {
      // Beneath a file or a link: right only where the update itself turns
      // a folder on the way into something else, or back.
      bool changes_on_the_way = false;
      for (std::string parent = name_parent(entry.name); !parent.empty(); parent = name_parent(parent)) {
        auto listed = by_name_.find(parent);
        if (listed != by_name_.end() && (entries[listed->second].old_state.kind != EntryKind::folder ||
                                         entries[listed->second].new_state.kind != EntryKind::folder)) {
          changes_on_the_way = true;
        }
      }
      if (!changes_on_the_way) {
        fail_unsafe_link(root_.shown(entry.name), ErrorDetail::bundle_beneath_link_or_file);
      }
    }
    const Digest* digest = digested[at] ? &digests[at] : nullptr;
    if (std::optional<Error> old_difference = difference(entry.name, entry.old_state, now.state, digest)) {
      against_old.emplace(entry.name, *old_difference);
    }
    if (difference(entry.name, entry.new_state, now.state, nullptr) ||
        (entry.new_state.kind == EntryKind::folder && entry.operation == Operation::mode &&
         entry.new_state.mode != now.state.mode)) {
      is_new_tree = false;
    }
    if (entry.has_source()) {
      const std::size_t source = index.at(entry.source);
      const Found& there = found[source];
      EntryState expected;
      expected.kind = EntryKind::file;
      expected.size = entry.source_size;
      expected.tag = entry.source_tag;
      expected.mode = there.state.mode;  // any mode will do for reading
      std::optional<Error> source_difference =
          difference(entry.source, expected, there.state, digested[source] ? &digests[source] : nullptr);
      if (source_difference && by_name_.count(entry.source) == 0) against_old.emplace(entry.source, *source_difference);
    }
  }
  // The new files' content, together: the tree is the new tree only when
  // their whole digests are the recorded ones.
  if (is_new_tree) {
    std::vector<std::string> new_files;
    for (const ManifestEntry& entry : entries) {
      if (entry.new_state.kind == EntryKind::file) new_files.push_back(entry.name);
    }
    is_new_tree = manifest_files_digest(new_files, digest_there) == manifest_.new_files;
  }
  if (is_new_tree && mode_ == Mode::in_place) return false;
  if (!against_old.empty()) {
    std::vector<Error> files;
    for (const auto& [name, file] : against_old) files.push_back(file);
    fail_wrong_tree(root_.path(), files);
  }
  // Each old file has its size and tag; together they must have the
  // recorded digest, which no other content has.
  if (manifest_files_digest(manifest_old_files(manifest_), digest_there) != manifest_.old_files) {
    throw Error(ErrorCode::wrong_old_file, ErrorDetail::tree_needed_files_differ, root_.path());
  }

  // The new tree's shape: each entry in a folder that will be there, and
  // links that stay inside.
  auto new_kind = [&](const std::string& name) {
    auto listed = by_name_.find(name);
    if (listed != by_name_.end()) return entries[listed->second].new_state.kind;
    return look(root_, name).state.kind;
  };
  for (const ManifestEntry& entry : entries) {
    if (entry.new_state.kind == EntryKind::absent) continue;
    const std::string parent = name_parent(entry.name);
    if (!parent.empty() && new_kind(parent) != EntryKind::folder) {
      if (new_kind(parent) == EntryKind::link) fail_unsafe_link(entry.name, ErrorDetail::bundle_link_beneath_link);
      fail_damaged_bundle(bundle_, ErrorDetail::bundle_folder_missing, entry.name);
    }
    if (entry.new_state.kind == EntryKind::link) {
      const auto is_link = [&](const std::string& name) { return new_kind(name) == EntryKind::link; };
      if (!link_stays_inside(entry.name, entry.new_state.target, is_link)) {
        fail_unsafe_link(entry.name, ErrorDetail::bundle_link_leaves);
      }
    }
    // A folder that becomes something else must hold nothing the update
    // does not remove, or the new entry could not take its place.
    if (entry.old_state.kind == EntryKind::folder && mode_ != Mode::verify) {
      const ScanRules none;
      const TreeRoot folder(root_.shown(entry.name));
      for (const TreeEntry& inside : scan_tree(folder, none)) {
        const std::string name = entry.name + "/" + inside.name;
        auto listed = by_name_.find(name);
        if (listed == by_name_.end() || entries[listed->second].new_state.kind != EntryKind::absent) {
          throw Error(ErrorCode::invalid_argument, ErrorDetail::tree_unknown_file_inside, root_.shown(name))
              .with_related(entry.name)
              .with_actual(kind_number(entry.new_state.kind));
        }
      }
    }
  }
  return true;
}

void Update::check_case_collisions() const {
  // Two names of the new tree that differ only in case collide on a file
  // system that ignores case; whether this one does is asked of the
  // staging folder, which exists by now.
  std::map<std::string, std::string> folded;
  std::vector<std::pair<std::string, std::string>> pairs;
  for (const ManifestEntry& entry : manifest_.entries) {
    if (entry.new_state.kind == EntryKind::absent) continue;
    auto [at, fresh] = folded.emplace(name_fold_case(entry.name), entry.name);
    if (!fresh) pairs.emplace_back(at->second, entry.name);
  }
  if (pairs.empty()) return;
  const TreeRoot& out = out_root();
  std::string probe = mode_ == Mode::in_place ? std::string(kStagingFolder) : std::string();
  struct stat plain {};
  struct stat upper {};
  std::string shouted = probe;
  for (char& c : shouted) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  if (probe.empty()) return;
  if (::fstatat(out.fd(), probe.c_str(), &plain, AT_SYMLINK_NOFOLLOW) == 0 &&
      ::fstatat(out.fd(), shouted.c_str(), &upper, AT_SYMLINK_NOFOLLOW) == 0 && plain.st_ino == upper.st_ino) {
    fail_unsafe_name(bundle_, pairs.front().second, ErrorDetail::name_case_collision, pairs.front().first);
  }
}

void Update::check_free_space() const {
  std::uint64_t needed = 1u << 20;
  for (const ManifestEntry& entry : manifest_.entries) {
    if (entry.new_state.kind == EntryKind::file && entry.operation != Operation::mode) needed += entry.new_state.size;
  }
  struct statvfs space {};
  const int fd = mode_ == Mode::beside ? parent_root_->fd() : root_.fd();
  if (::fstatvfs(fd, &space) != 0) return;  // no answer: the writes will tell
  const std::uint64_t available = static_cast<std::uint64_t>(space.f_bavail) * space.f_frsize;
  if (needed > available) fail_no_space(root_.path(), needed, available);
}

void Update::stage_prepare() {
  if (mode_ == Mode::in_place) {
    fs_.make_folder(root_, kStagingFolder, 0700);
    fs_.make_folder(root_, std::string(kStagingFolder) + "/new", 0700);
    fs_.make_folder(root_, std::string(kStagingFolder) + "/old", 0700);
  } else if (mode_ == Mode::beside) {
    fs_.make_folder(*parent_root_, part_name_, 0700);
    part_root_ = std::make_unique<TreeRoot>(parent_root_->shown(part_name_), options_.beneath);
  }
}

// Builds the new file of entry `entry`: from `payload` (a delta), from the
// bundle's stream (`reader`, a whole file), or from its old source (a copy).
void Update::build_file(std::size_t index, std::string_view payload, BundleReader* reader) {
  const ManifestEntry& entry = manifest_.entries[index];
  const std::uint64_t size = entry.new_state.size;
  const std::string name = built_name(index);
  const std::string shown = out_root().shown(name);
  UniqueFd out;
  if (mode_ != Mode::verify) {
    out = UniqueFd(out_root().open(name, O_RDWR | O_CREAT | O_EXCL, 0600));
    if (!out.valid()) fail_io(shown, ErrorDetail::tree_create_failed, errno);
  }
  // Where the new bytes are: already in memory (a copy's source, a part of
  // the solid frame), or built into memory and written out; a large file
  // is built in the staged file itself, mapped, so that memory does not
  // bound it.
  const bool in_file = mode_ != Mode::verify && size > kLargestHeld;
  std::unique_ptr<MappedSource> source;
  Region held;
  Region region;
  const std::uint8_t* bytes = nullptr;
  std::uint8_t* building = nullptr;
  if (entry.operation == Operation::copy) {
    source = std::make_unique<MappedSource>(root_, entry.source, entry.source_size);
    bytes = source->bytes();
  } else if (entry.encoding == DeltaEncoding::solid) {
    bytes = reinterpret_cast<const std::uint8_t*>(payload.data());
  } else {
    if (in_file) {
      if (size > 0) fs_.before(TreeOp::write, shown);
      region.map_file(out.get(), size, shown);
      building = region.bytes();
    } else if (size > 0) {
      held.map_memory(size);
      building = held.bytes();
    }
    if (entry.operation == Operation::add) {
      std::uint64_t at = 0;
      while (at < size) {
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(size - at, 1u << 20));
        at += reader->read(building + at, want);
      }
    } else {
      source = std::make_unique<MappedSource>(root_, entry.source, entry.source_size);
      delta_apply(entry.encoding, *source, payload, building, size, bundle_ + ": " + entry.name);
    }
    bytes = building;
  }
  if (mode_ != Mode::verify) {
    if (!in_file || building == nullptr) fs_.write_all(out.get(), bytes, size, shown);
    // The disk writes while the file is hashed.
    TreeFs::start_writeback(out.get());
  }
  // Checked together once all are built (check_rebuilt); a copy's source
  // was read whole by preflight already.
  new_digests_[index] = sha256_of(bytes, size);
  if (entry.operation == Operation::copy && new_digests_[index] != found_digests_.at(entry.source)) {
    fail_changed(root_.path(), entry.source, ErrorDetail::entry_changed_while_updated);
  }
  if (mode_ != Mode::verify) fs_.change_mode(out.get(), entry.new_state.mode, shown);
  ++files_built_;
  advance(size);
}

// The new files, together, against the digest the bundle records. When
// they differ, a source that changed since preflight read it is named;
// otherwise the bundle's data rebuilt other files than it records.
void Update::check_rebuilt() {
  const std::vector<ManifestEntry>& entries = manifest_.entries;
  std::vector<std::string> names;
  std::unordered_map<std::string, const Digest*> made;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].new_state.kind != EntryKind::file) continue;
    names.push_back(entries[i].name);
    // A mode change keeps the content preflight read.
    made[entries[i].name] =
        entries[i].operation == Operation::mode ? &found_digests_.at(entries[i].name) : &new_digests_[i];
  }
  if (manifest_files_digest(names, [&](const std::string& name) -> const Digest& { return *made.at(name); }) ==
      manifest_.new_files) {
    return;
  }
  for (const ManifestEntry& entry : entries) {
    if (!entry.has_source()) continue;
    if (digest_at(root_, entry.source) != found_digests_.at(entry.source)) {
      fail_changed(root_.path(), entry.source, ErrorDetail::entry_changed_while_updated);
    }
  }
  fail_damaged_bundle(bundle_, ErrorDetail::bundle_files_rebuilt_differ);
}

// Syncs every staged file, many at once: the file system commits them
// together, where each synced by its own builder, a few at a time, waited
// for one commit after another. (A sync of the whole file system would
// wait for whatever else is being written to it.)
void Update::sync_built() const {
  std::vector<std::string> built;
  for (std::size_t i = 0; i < manifest_.entries.size(); ++i) {
    const ManifestEntry& entry = manifest_.entries[i];
    if (entry.new_state.kind == EntryKind::file && entry.operation != Operation::mode) built.push_back(built_name(i));
  }
  fs_.sync_all(out_root(), built, O_RDONLY | O_NONBLOCK);
}

void Update::build_link(std::size_t index) {
  if (mode_ == Mode::verify) return;
  fs_.make_link(out_root(), built_name(index), manifest_.entries[index].new_state.target);
}

void Update::carry_unchanged() {
  // Everything the update does not name, from the old tree into the new one.
  ScanRules rules;
  rules.ignore = manifest_.ignore;
  rules.reserved = {kStagingFolder};
  for (TreeEntry& entry : scan_tree(root_, rules)) {
    auto listed = by_name_.find(entry.name);
    if (listed != by_name_.end()) {
      // Same content, another mode: carried over as a copy with the new
      // mode (a link would change the old file's mode too).
      const ManifestEntry& changed = manifest_.entries[listed->second];
      if (changed.operation != Operation::mode || entry.kind != EntryKind::file) continue;
      entry.mode = changed.new_state.mode;
      entry.target = "copy";
    }
    carried_.push_back(std::move(entry));
  }
  // Folders first, in name order (parents before children), with the
  // manifest's new folders among them.
  std::vector<std::pair<std::string, std::uint32_t>> folders;
  for (const TreeEntry& entry : carried_) {
    if (entry.kind == EntryKind::folder) folders.emplace_back(entry.name, entry.mode);
  }
  for (const ManifestEntry& entry : manifest_.entries) {
    if (entry.new_state.kind == EntryKind::folder) folders.emplace_back(entry.name, entry.new_state.mode);
  }
  std::sort(folders.begin(), folders.end());
  for (const auto& [name, mode] : folders) {
    if (fs_.make_folder(*part_root_, name, 0700)) fs_.change_mode(*part_root_, name, mode);
  }
  std::atomic<std::uint64_t> linked{0};
  std::atomic<std::uint64_t> copied{0};
  parallel_for(carried_.size(), threads_, [&](std::size_t i) {
    const TreeEntry& entry = carried_[i];
    if (entry.kind == EntryKind::link) {
      fs_.make_link(*part_root_, entry.name, entry.target);
    } else if (entry.kind == EntryKind::file) {
      if (entry.target != "copy" && fs_.hard_link(root_, entry.name, *part_root_, entry.name)) {
        ++linked;
        return;
      }
      const std::string shown = part_root_->shown(entry.name);
      UniqueFd out(part_root_->open(entry.name, O_RDWR | O_CREAT | O_EXCL, 0600));
      if (!out.valid()) fail_io(shown, ErrorDetail::tree_create_failed, errno);
      MappedSource source(root_, entry.name, entry.size);
      Region region;
      if (entry.size > 0) fs_.before(TreeOp::write, shown);
      region.map_file(out.get(), entry.size, shown);
      if (entry.size > 0) std::memcpy(region.bytes(), source.bytes(), entry.size);
      fs_.change_mode(out.get(), entry.mode, shown);
      fs_.sync(out.get(), shown);
      ++copied;
    }
  });
  result_.files_linked = linked;
  result_.files_copied = copied;
}

void Update::build_all(BundleReader& reader) {
  const std::vector<ManifestEntry>& entries = manifest_.entries;
  // Copies and links first: they need nothing from the bundle.
  std::vector<std::size_t> local;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].operation == Operation::copy || entries[i].new_state.kind == EntryKind::link) local.push_back(i);
  }
  parallel_for(local.size(), threads_, [&](std::size_t k) {
    if (cancelled_) fail_cancelled();
    if (entries[local[k]].operation == Operation::copy) {
      build_file(local[k], {}, nullptr);
    } else {
      build_link(local[k]);
    }
  });
  // Then the data, in the bundle's order: whole files straight from the
  // stream, deltas in batches on the threads.
  std::vector<Built> batch;
  std::uint64_t batch_bytes = 0;
  auto run_batch = [&] {
    parallel_for(batch.size(), threads_, [&](std::size_t k) {
      if (cancelled_) fail_cancelled();
      build_file(batch[k].entry, batch[k].payload, nullptr);
    });
    batch.clear();
    batch_bytes = 0;
  };
  if (manifest_.solid_size != 0) {
    // The solid frame first: its files decoded together, in memory, with
    // their sources back to back as prefix, then built on the threads.
    reader.expect_member(kSolidMember, manifest_.solid_size);
    const std::string frame = reader.read_member(manifest_.solid_size);
    std::string prefix;
    for (const std::string& name : manifest_solid_sources(manifest_)) {
      const ManifestEntry* listed = nullptr;
      for (const ManifestEntry& entry : entries) {
        if (entry.has_source() && entry.source == name) listed = &entry;
      }
      MappedSource source(root_, name, listed->source_size);
      prefix.append(reinterpret_cast<const char*>(source.bytes()), source.size());
    }
    std::uint64_t content_size = 0;
    for (const ManifestEntry& entry : entries) {
      if (entry.encoding == DeltaEncoding::solid) content_size += entry.new_state.size;
    }
    Region content;
    content.map_memory(content_size);
    MemorySource prefix_source(prefix.data(), prefix.size(), bundle_);
    delta_apply(DeltaEncoding::zstd, prefix_source, frame, content.bytes(), content_size,
                bundle_ + ": " + kSolidMember);
    std::uint64_t at = 0;
    std::vector<std::pair<std::size_t, std::uint64_t>> solid;  // entry, where its bytes start
    for (std::size_t i = 0; i < entries.size(); ++i) {
      if (entries[i].encoding != DeltaEncoding::solid) continue;
      solid.emplace_back(i, at);
      at += entries[i].new_state.size;
    }
    parallel_for(solid.size(), threads_, [&](std::size_t k) {
      if (cancelled_) fail_cancelled();
      const std::size_t i = solid[k].first;
      const std::string_view part(reinterpret_cast<const char*>(content.bytes()) + solid[k].second,
                                  entries[i].new_state.size);
      build_file(i, part, nullptr);
    });
  }
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const ManifestEntry& entry = entries[i];
    if (!entry.has_member()) continue;
    reader.expect_member(manifest_member_name(i), entry.data_size);
    if (entry.operation == Operation::add) {
      build_file(i, {}, &reader);
    } else {
      batch.push_back({i, reader.read_member(entry.data_size)});
      batch_bytes += entry.data_size;
      if (batch_bytes >= kBatchBytes) run_batch();
    }
    if (cancelled_) fail_cancelled();
  }
  run_batch();
  reader.expect_end();
}

Journal Update::journal() const {
  Journal journal;
  journal.old_tree = manifest_.old_tree.digest;
  journal.new_tree = manifest_.new_tree.digest;
  const std::vector<ManifestEntry>& entries = manifest_.entries;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const ManifestEntry& entry = entries[i];
    const bool old_goes = entry.operation != Operation::mode &&
                          (entry.old_state.kind == EntryKind::file || entry.old_state.kind == EntryKind::link);
    if (old_goes) journal.aside.push_back({i, entry.name});
    if (entry.operation == Operation::mode) {
      journal.modes.push_back(
          {entry.name, entry.old_state.kind == EntryKind::folder ? 0u : entry.old_state.mode, entry.new_state.mode});
    }
    if (entry.old_state.kind == EntryKind::folder && entry.new_state.kind != EntryKind::folder) {
      journal.remove_folders.push_back({entry.name, entry.old_state.mode});
    }
    if (entry.new_state.kind == EntryKind::folder && entry.old_state.kind != EntryKind::folder) {
      journal.make_folders.push_back({entry.name, entry.new_state.mode});
    }
    if (entry.operation != Operation::mode &&
        (entry.new_state.kind == EntryKind::file || entry.new_state.kind == EntryKind::link)) {
      journal.place.push_back({i, entry.name});
    }
  }
  // Deepest first: a folder's entries go before it does.
  std::reverse(journal.remove_folders.begin(), journal.remove_folders.end());
  return journal;
}

ApplyResult Update::run(BundleReader& reader, Manifest manifest) {
  manifest_ = std::move(manifest);
  result_.manifest = manifest_;
  std::uint64_t rest = manifest_.solid_size != 0 ? bundle_member_allowance(manifest_.solid_size) : 0;
  for (const ManifestEntry& entry : manifest_.entries) {
    if (entry.has_member()) rest += bundle_member_allowance(entry.data_size);
    if (entry.new_state.kind == EntryKind::file && entry.operation != Operation::mode) total_ += entry.new_state.size;
  }
  reader.limit_rest(rest);

  if (mode_ == Mode::in_place) {
    lock(true);
    const StagingState state = staging_state(root_);
    if (state == StagingState::journaled || state == StagingState::done) {
      const Journal earlier = journal_read(root_);
      if (earlier.old_tree != manifest_.old_tree.digest || earlier.new_tree != manifest_.new_tree.digest) {
        if (state == StagingState::journaled) fail_update_pending(root_.path());
        staging_remove(root_, fs_);  // that update is complete; this one starts afresh
      } else {
        if (state == StagingState::journaled) journal_commit(root_, fs_, earlier);
        staging_remove(root_, fs_);
        result_.outcome = ApplyOutcome::finished_earlier;
        return result_;
      }
    } else if (state == StagingState::partial || state == StagingState::empty) {
      staging_remove(root_, fs_);  // staged before a crash; the tree was not touched
    }
  } else if (mode_ == Mode::verify) {
    lock(false);
  } else {
    lock(false);
    const std::string& to = options_.to;
    std::string parent = name_parent(to);
    if (to.front() == '/' && parent.empty()) parent = "/";
    if (parent.empty()) parent = ".";
    to_leaf_ = to.substr(to.rfind('/') == std::string::npos ? 0 : to.rfind('/') + 1);
    if (to_leaf_.empty() || to_leaf_ == "." || to_leaf_ == "..")
      fail_refused_target(to, ErrorDetail::tree_to_not_a_name);
    parent_root_ = std::make_unique<TreeRoot>(parent, BeneathMode::automatic);
    part_name_ = partial_tree_name(to);
    struct stat status {};
    if (::fstatat(parent_root_->fd(), to_leaf_.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0) {
      fail_refused_target(to, ErrorDetail::tree_to_exists);
    }
    if (::fstatat(parent_root_->fd(), part_name_.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0) {
      // A partial tree of a run that was cut short: built again from the start.
      remove_partial(*parent_root_, part_name_, fs_);
    }
  }

  if (!preflight()) {
    // The tree is the new tree: the bundle is still read whole, so that a
    // damaged one is not taken for a good one.
    std::vector<char> buffer(1u << 20);
    if (manifest_.solid_size != 0) {
      reader.expect_member(kSolidMember, manifest_.solid_size);
      reader.read_member(manifest_.solid_size);
    }
    for (std::size_t i = 0; i < manifest_.entries.size(); ++i) {
      const ManifestEntry& entry = manifest_.entries[i];
      if (!entry.has_member()) continue;
      reader.expect_member(manifest_member_name(i), entry.data_size);
      for (std::uint64_t left = entry.data_size; left > 0;) {
        left -= reader.read(buffer.data(), static_cast<std::size_t>(std::min<std::uint64_t>(left, buffer.size())));
      }
    }
    reader.expect_end();
    result_.outcome = ApplyOutcome::already_applied;
    return result_;
  }
  if (mode_ != Mode::verify) check_free_space();
  try {
    stage_prepare();
    check_case_collisions();
    if (mode_ == Mode::beside) carry_unchanged();
    new_digests_.assign(manifest_.entries.size(), Digest{});
    build_all(reader);
    check_rebuilt();
    if (mode_ != Mode::verify) sync_built();
    // The end told from this thread (each file's step came from the thread
    // that built it): its answer is the last chance to stop before the
    // journal, after which the update only goes forward.
    advance(0);
    if (cancelled_) fail_cancelled();
  } catch (...) {
    // Refused or failed before the journal: what was staged goes, and the
    // tree is as it was. (Should the removal fail too, the next run removes
    // it: a staging folder without a journal is never committed.)
    try {
      if (mode_ == Mode::in_place) staging_remove(root_, fs_);
      if (mode_ == Mode::beside && part_root_) {
        part_root_.reset();
        remove_partial(*parent_root_, part_name_, fs_);
      }
    } catch (const Error&) {
    }
    throw;
  }
  result_.files_built = files_built_;
  result_.bytes_built = done_;

  if (mode_ == Mode::in_place) {
    const Journal steps = journal();
    fs_.sync_folder(root_, std::string(kStagingFolder) + "/new");  // the staged names, before the journal
    journal_write(root_, fs_, steps);
    journal_commit(root_, fs_, steps);
    staging_remove(root_, fs_);
  } else if (mode_ == Mode::beside) {
    // Every file is synced; the folders now, then the one rename that makes
    // the tree appear whole.
    const ScanRules none;
    std::vector<std::string> folders;
    for (const TreeEntry& entry : scan_tree(*part_root_, none)) {
      if (entry.kind == EntryKind::folder) folders.push_back(entry.name);
    }
    fs_.sync_all(*part_root_, folders, O_RDONLY | O_DIRECTORY);
    fs_.sync_folder(*part_root_, "");
    fs_.before(TreeOp::rename, options_.to);
    if (::renameat2(parent_root_->fd(), part_name_.c_str(), parent_root_->fd(), to_leaf_.c_str(), RENAME_NOREPLACE) !=
        0) {
      fail_io(options_.to, ErrorDetail::tree_rename_into_place_failed, errno);
    }
    fs_.sync_folder(*parent_root_, "");
  } else {
    // Verify: is the whole tree the old tree, or only what the bundle touches?
    ScanRules rules;
    rules.ignore = manifest_.ignore;
    rules.reserved = {kStagingFolder};
    std::vector<TreeEntry> entries = scan_tree(root_, rules);
    scan_digest_files(root_, entries, threads_);
    result_.tree_exact = tree_digest(entries) == manifest_.old_tree.digest;
    result_.outcome = ApplyOutcome::verified;
  }
  return result_;
}

Manifest read_manifest(BundleReader& reader, const std::string& bundle) {
  return manifest_parse(reader.manifest_text(), bundle);
}

}  // namespace

std::string partial_tree_name(const std::string& to) {
  std::string leaf = to;
  while (leaf.size() > 1 && leaf.back() == '/') leaf.pop_back();
  leaf = leaf.substr(leaf.rfind('/') == std::string::npos ? 0 : leaf.rfind('/') + 1);
  std::string name(1, '.');
  name += leaf;
  name += ".quorvanta-part";
  return name;
}

ApplyResult tree_apply(const std::string& dir, BundleInput& input, const std::string& bundle,
                       const ApplyOptions& options) {
  Update update(dir, bundle, options, options.to.empty() ? Mode::in_place : Mode::beside);
  BundleReader reader(input, bundle);
  return update.run(reader, read_manifest(reader, bundle));
}

ApplyResult tree_verify(const std::string& dir, BundleInput& input, const std::string& bundle,
                        const ApplyOptions& options) {
  Update update(dir, bundle, options, Mode::verify);
  BundleReader reader(input, bundle);
  return update.run(reader, read_manifest(reader, bundle));
}

ApplyResult tree_roll_back(const std::string& dir, const ApplyOptions& options) {
  ApplyResult result;
  result.outcome = ApplyOutcome::rolled_back;
  TreeFs fs(options.faults);
  if (!options.to.empty()) {
    std::string parent = name_parent(options.to);
    if (parent.empty()) parent.assign(1, options.to.front() == '/' ? '/' : '.');
    TreeRoot holder(parent);
    const std::string part = partial_tree_name(options.to);
    struct stat status {};
    if (::fstatat(holder.fd(), part.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) fail_nothing_pending(options.to);
    remove_partial(holder, part, fs);
    return result;
  }
  TreeRoot root(dir, options.beneath);
  if (::flock(root.fd(), LOCK_EX | LOCK_NB) != 0) fail_tree_busy(root.path());
  switch (staging_state(root)) {
    case StagingState::none: fail_nothing_pending(root.path());
    case StagingState::empty: staging_remove(root, fs); fail_nothing_pending(root.path());
    case StagingState::partial: break;
    case StagingState::journaled: journal_roll_back(root, fs, journal_read(root)); break;
    case StagingState::done:
      // Every step was done: the old files may be gone already, so the
      // update is finished instead.
      staging_remove(root, fs);
      fail_nothing_pending(root.path());
  }
  staging_remove(root, fs);
  return result;
}

BundleInfo tree_bundle_info(BundleInput& input, const std::string& bundle) {
  BundleReader reader(input, bundle);
  BundleInfo info;
  info.manifest = manifest_parse(reader.manifest_text(), bundle);
  std::uint64_t rest = info.manifest.solid_size != 0 ? bundle_member_allowance(info.manifest.solid_size) : 0;
  for (const ManifestEntry& entry : info.manifest.entries) {
    if (entry.has_member()) rest += bundle_member_allowance(entry.data_size);
  }
  reader.limit_rest(rest);
  std::vector<char> buffer(1u << 20);
  if (info.manifest.solid_size != 0) {
    reader.expect_member(kSolidMember, info.manifest.solid_size);
    reader.read_member(info.manifest.solid_size);
    info.data_bytes += info.manifest.solid_size;
  }
  for (std::size_t i = 0; i < info.manifest.entries.size(); ++i) {
    const ManifestEntry& entry = info.manifest.entries[i];
    if (!entry.has_member()) continue;
    reader.expect_member(manifest_member_name(i), entry.data_size);
    std::uint64_t left = entry.data_size;
    while (left > 0)
      left -= reader.read(buffer.data(), static_cast<std::size_t>(std::min<std::uint64_t>(left, buffer.size())));
    info.data_bytes += entry.data_size;
  }
  reader.expect_end();
  return info;
}

}  // namespace quorvanta::tree
