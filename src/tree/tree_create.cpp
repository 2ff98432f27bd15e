/*
 * Makes a bundle from two trees, either in one run or from a plan whose jobs were run singly into
 * part files. Both ways fill one JobData per job, in plan order with the solid job last, and hand
 * them to assemble, which settles the manifest and then writes the members. Data is pulled late,
 * through each JobData's callback, so the deltas, mapped parts and tree roots behind the callbacks
 * must live until assemble returns.
 */
#include "tree/tree_create.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>

#include "jobs/standard_streams.h"
#include "tree/tree_bundle.h"
#include "tree/tree_error.h"
#include "tree/tree_parallel.h"

namespace quorvanta::tree {
namespace {

// Where the data of one job comes from when the bundle is written.
struct JobData {
  DeltaEncoding encoding = DeltaEncoding::whole;
  std::uint64_t size = 0;
  std::uint64_t cost = 0;  // what it costs in the bundle, compressed
  // Writes the data to the bundle.
  std::function<void(BundleWriter&)> write;
};

// Streams a new file into the bundle, checking that it is still the one
// whose digest the manifest records.
void write_new_file(BundleWriter& writer, const TreeRoot& root, const PlanJob& job) {
  UniqueFd file(root.open(job.target, O_RDONLY | O_NONBLOCK));
  if (!file.valid()) fail_io(root.shown(job.target), ErrorDetail::tree_read_failed, errno);
  std::unique_ptr<std::uint8_t[]> buffer(new std::uint8_t[1u << 20]);
  Sha256 hash;
  // The member's header has already promised target_size bytes, so the loop reads that many and no
  // more; an earlier end of file counts as a change.
  std::uint64_t left = job.target_size;
  while (left > 0) {
    const std::size_t want = left < (1u << 20) ? static_cast<std::size_t>(left) : (1u << 20);
    const ssize_t got = ::read(file.get(), buffer.get(), want);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) fail_io(root.shown(job.target), ErrorDetail::tree_read_failed, errno);
    if (got == 0) fail_changed(root.path(), job.target, ErrorDetail::entry_changed_since_read);
    hash.update(buffer.get(), static_cast<std::size_t>(got));
    writer.write(buffer.get(), static_cast<std::size_t>(got));
    left -= static_cast<std::uint64_t>(got);
  }
  // The digest is known only once the bytes are in the bundle, so a mismatch has to abandon the
  // whole bundle, which the caller commits only after a normal return.
  if (hash.finish() != job.target_digest) {
    fail_changed(root.path(), job.target, ErrorDetail::entry_changed_since_read);
  }
}

// Packs the plan's data into the bundle. `solid`, when the plan has a solid
// job, is its frame: shipped instead of its jobs' own data when it costs
// less than all of theirs together.
CreateResult assemble(TreePlan& plan, std::vector<JobData>& data, const JobData* solid, ByteSink& bundle,
                      std::uint32_t threads) {
  bool use_solid = false;
  if (solid != nullptr) {
    // For example, costs of 300, 500 and 400 add up to 1200: a solid frame of 1100 bytes is used,
    // one of 1200 is not, as a tie keeps the separate members.
    std::uint64_t separate = 0;
    for (std::size_t i : plan.solid) separate += data[i].cost;
    use_solid = solid->size < separate;
  }
  std::vector<bool> in_solid(plan.jobs.size(), false);
  if (use_solid) {
    for (std::size_t i : plan.solid) {
      in_solid[i] = true;
      // A job in the frame keeps its place in the plan but loses its own member: its `write` is
      // never called, and its size becomes that of the rebuilt file.
      data[i].encoding = DeltaEncoding::solid;
      data[i].size = plan.jobs[i].target_size;
    }
  }
  // The manifest goes out ahead of the data, so each job's encoding and size must be final here.
  // Sealing follows the last change, solid_size included, and comes before the manifest is
  // formatted.
  for (std::size_t i = 0; i < plan.jobs.size(); ++i) plan_settle(plan, plan.jobs[i], data[i].encoding, data[i].size);
  plan.manifest.solid_size = use_solid ? solid->size : 0;
  manifest_seal(plan.manifest);
  BundleWriter writer(bundle, threads);
  writer.add_member(kFormatMember, kFormatText);
  writer.add_member(kManifestMember, manifest_format(plan.manifest));
  if (use_solid) {
    writer.begin_member(kSolidMember, solid->size);
    solid->write(writer);
  }
  for (std::size_t i = 0; i < plan.jobs.size(); ++i) {
    if (in_solid[i]) continue;
    writer.begin_member(manifest_member_name(plan.jobs[i].entry), data[i].size);
    data[i].write(writer);
  }
  writer.finish();
  CreateResult result;
  result.manifest = plan.manifest;
  result.new_tree_bytes = plan.manifest.new_tree.bytes;
  return result;
}

// A part file mapped for reading.
class PartFile {
 public:
  // Each step throws on failure, and the mapping comes last, so a constructor that throws leaves
  // nothing to unmap. O_NOFOLLOW refuses a part that is a symbolic link.
  PartFile(const std::string& path) : path_(path) {
    UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!file.valid()) throw_error(ErrorCode::invalid_argument, ErrorDetail::part_unreadable, path, errno);
    struct stat status {};
    if (::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode)) fail_bad_plan(path, ErrorDetail::part_not_file);
    size_ = static_cast<std::size_t>(status.st_size);
    // mmap rejects a length of zero, so an empty file is caught first and reported as not being a
    // part.
    if (size_ == 0) fail_bad_plan(path, ErrorDetail::part_not_part);
    void* bytes = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, file.get(), 0);
    if (bytes == MAP_FAILED) throw_error(ErrorCode::invalid_argument, ErrorDetail::part_unreadable, path, errno);
    bytes_ = static_cast<const char*>(bytes);
  }
  ~PartFile() {
    if (bytes_ != nullptr) ::munmap(const_cast<char*>(bytes_), size_);
  }
  PartFile(const PartFile&) = delete;
  PartFile& operator=(const PartFile&) = delete;
  std::string_view bytes() const { return {bytes_, size_}; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  const char* bytes_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace

void refuse_output_inside(const std::string& output, const std::vector<std::string>& trees) {
  namespace fs = std::filesystem;
  std::error_code ignored;
  // The output may not exist yet, so its folder is resolved instead, with links followed as far as
  // the path exists.
  const fs::path where = fs::weakly_canonical(fs::absolute(output, ignored).parent_path(), ignored);
  for (const std::string& tree : trees) {
    const fs::path root = fs::weakly_canonical(fs::absolute(tree, ignored), ignored);
    // Paths are compared by component, not by character: with the tree /a/new, the folder
    // /a/new/out runs through the whole root and is refused, while /a/newer differs at its last
    // component and passes.
    const auto [end, unused] = std::mismatch(root.begin(), root.end(), where.begin(), where.end());
    if (end == root.end()) fail_refused_target(output, ErrorDetail::tree_output_inside_tree, tree);
  }
}

void refuse_stdout_inside(const std::vector<std::string>& trees) {
  namespace fs = std::filesystem;
  struct stat out {};
  if (::fstat(STDOUT_FILENO, &out) != 0 || !S_ISREG(out.st_mode)) return;
  for (const std::string& tree : trees) {
    std::error_code failed;
    // What can't be listed here is the scan's to report; links are not
    // followed, as the scan does not follow them.
    for (fs::recursive_directory_iterator it(tree, fs::directory_options::skip_permission_denied, failed), end;
         !failed && it != end; it.increment(failed)) {
      // The entry's type comes with the listing; only files are looked at.
      std::error_code unknown;
      if (it->symlink_status(unknown).type() != fs::file_type::regular) continue;
      struct stat file {};
      // Device and inode together identify the file, whatever name it has in the tree; an inode
      // number alone can recur on another file system.
      if (::lstat(it->path().c_str(), &file) == 0 && S_ISREG(file.st_mode) && file.st_dev == out.st_dev &&
          file.st_ino == out.st_ino) {
        fail_refused_target(kStdoutName, ErrorDetail::tree_output_inside_tree, tree);
      }
    }
  }
}

TreePlan tree_plan(const std::string& old_dir, const std::string& new_dir, const CreateOptions& options) {
  const TreeRoot old_root(old_dir);
  const TreeRoot new_root(new_dir);
  return plan_make(old_root, new_root, options.ignore, thread_count(options.threads), options.progress, options.solid);
}

CreateResult tree_create(const std::string& old_dir, const std::string& new_dir, ByteSink& bundle,
                         const CreateOptions& options) {
  const std::uint32_t threads = thread_count(options.threads);
  const TreeRoot old_root(old_dir);
  const TreeRoot new_root(new_dir);
  TreePlan plan = plan_make(old_root, new_root, options.ignore, threads, options.progress, options.solid);
  // Every job, and the solid job as the last one.
  const std::size_t count = plan.jobs.size() + (plan.solid.empty() ? 0 : 1);
  // Each job writes only its own slot, so the workers need no lock here.
  std::vector<Delta> deltas(count);
  // The bytes of both trees count as done once plan_make returns. With trees of 100 and 120 bytes
  // and one job of 30, progress then runs from 220 to 250; the solid job adds nothing.
  std::uint64_t total = plan.manifest.old_tree.bytes + plan.manifest.new_tree.bytes;
  const std::uint64_t done = total;
  for (const PlanJob& job : plan.jobs) total += job.target_size;
  std::atomic<std::uint64_t> shipped{0};
  std::atomic<bool> cancelled{false};
  parallel_for(count, threads, [&](std::size_t i) {
    if (cancelled) fail_cancelled();
    if (i == plan.jobs.size()) {
      deltas[i] = solid_job_run(plan, old_root, new_root);
      return;
    }
    deltas[i] = job_run(plan.jobs[i], old_root, new_root);
    const std::uint64_t now = shipped += plan.jobs[i].target_size;
    if (options.progress && !options.progress(done + now, total)) cancelled = true;
  });
  // The end told from this thread, and its answer heard, before the bundle is written.
  if (options.progress && !options.progress(done + shipped, total)) cancelled = true;
  // Catches a refusal given during the last jobs, after which no further job starts to notice the
  // flag.
  if (cancelled) fail_cancelled();
  std::vector<JobData> data(count);
  for (std::size_t i = 0; i < count; ++i) {
    data[i].encoding = deltas[i].encoding;
    data[i].cost = deltas[i].cost;
    if (deltas[i].encoding == DeltaEncoding::whole) {
      const PlanJob& job = plan.jobs[i];
      data[i].size = job.target_size;
      // A whole file has no payload in memory and is read again from the new tree. The references
      // stay good because new_root and plan.jobs outlive the call to assemble; plan.jobs must not
      // be resized before then.
      data[i].write = [&new_root, &job](BundleWriter& writer) { write_new_file(writer, new_root, job); };
    } else {
      data[i].size = deltas[i].payload.size();
      data[i].write = [&deltas, i](BundleWriter& writer) {
        writer.write(deltas[i].payload.data(), deltas[i].payload.size());
      };
    }
  }
  const JobData* solid = plan.solid.empty() ? nullptr : &data.back();
  return assemble(plan, data, solid, bundle, threads);
}

std::string tree_part_name(std::size_t number) { return std::to_string(number) + ".part"; }

void tree_run_job(std::string_view plan_text, const std::string& plan_shown, std::size_t number,
                  const std::string& old_dir, const std::string& new_dir, ByteSink& part) {
  const TreePlan plan = plan_parse(plan_text, plan_shown);
  const std::size_t count = plan.jobs.size() + (plan.solid.empty() ? 0 : 1);
  // With five jobs and a solid one, numbers 1 to 6 are valid and 6 is the solid job; without it, 5
  // is the last.
  if (number < 1 || number > count) {
    throw Error(ErrorCode::invalid_argument, ErrorDetail::plan_no_such_job, plan_shown)
        .with_actual(static_cast<std::int64_t>(number))
        .with_limit(static_cast<std::int64_t>(count));
  }
  const TreeRoot old_root(old_dir);
  const TreeRoot new_root(new_dir);
  if (number == plan.jobs.size() + 1) {
    const Delta solid = solid_job_run(plan, old_root, new_root);
    // The solid job has no single target file, so a digest worked out from the plan takes that
    // place in the header; tree_assemble computes it the same way to match the part.
    const std::string header = part_header(solid_job_digest(plan), number, solid, solid.payload.size());
    part.append(header.data(), header.size());
    part.append(solid.payload.data(), solid.payload.size());
    return;
  }
  const PlanJob& job = plan.jobs[number - 1];
  Delta delta = job_run(job, old_root, new_root);
  if (delta.encoding == DeltaEncoding::whole) {
    // The part carries the new file itself, so that assembling needs
    // nothing but the plan and the parts.
    const std::string header = part_header(job.target_digest, number, delta, job.target_size);
    part.append(header.data(), header.size());
    UniqueFd file(new_root.open(job.target, O_RDONLY | O_NONBLOCK));
    if (!file.valid()) fail_io(new_root.shown(job.target), ErrorDetail::tree_read_failed, errno);
    std::unique_ptr<std::uint8_t[]> buffer(new std::uint8_t[1u << 20]);
    Sha256 hash;
    std::uint64_t left = job.target_size;
    while (left > 0) {
      const ssize_t got = ::read(file.get(), buffer.get(), left < (1u << 20) ? left : (1u << 20));
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) fail_io(new_root.shown(job.target), ErrorDetail::tree_read_failed, errno);
      if (got == 0) break;
      hash.update(buffer.get(), static_cast<std::size_t>(got));
      part.append(buffer.get(), static_cast<std::size_t>(got));
      left -= static_cast<std::uint64_t>(got);
    }
    if (left != 0 || hash.finish() != job.target_digest) {
      fail_changed(new_root.path(), job.target, ErrorDetail::entry_changed_since_plan);
    }
    return;
  }
  const std::string header = part_header(job.target_digest, number, delta, delta.payload.size());
  part.append(header.data(), header.size());
  part.append(delta.payload.data(), delta.payload.size());
}

CreateResult tree_assemble(std::string_view plan_text, const std::string& plan_shown, const std::string& parts_dir,
                           ByteSink& bundle, std::uint32_t threads) {
  TreePlan plan = plan_parse(plan_text, plan_shown);
  const std::size_t count = plan.jobs.size() + (plan.solid.empty() ? 0 : 1);
  // The callbacks hold views into these mappings, so the parts stay mapped until assemble returns.
  // PartFile can be neither copied nor moved, hence the pointers.
  std::vector<std::unique_ptr<PartFile>> parts;
  std::vector<JobData> data(count);
  for (std::size_t i = 0; i < count; ++i) {
    const std::string path = parts_dir + "/" + tree_part_name(i + 1);
    parts.push_back(std::make_unique<PartFile>(path));
    const PartHeader header = part_parse(parts.back()->bytes(), path);
    const bool solid = i == plan.jobs.size();
    const Digest expected = solid ? solid_job_digest(plan) : plan.jobs[i].target_digest;
    // The number catches a part under another job's name, such as 3.part renamed to 4.part; the
    // digest catches one whose plan wanted other content.
    if (header.job != i + 1 || header.target_digest != expected) {
      fail_bad_plan(path, ErrorDetail::part_of_another_job);
    }
    // Only the solid job may carry the solid encoding. A whole file must have the planned size,
    // and a delta makes sense only for a job with a source to apply it to.
    const bool fits = solid                                     ? header.encoding == DeltaEncoding::solid
                      : header.encoding == DeltaEncoding::solid ? false
                      : header.encoding == DeltaEncoding::whole ? header.size == plan.jobs[i].target_size
                                                                : plan.jobs[i].has_source;
    if (!fits) fail_bad_plan(path, ErrorDetail::part_misfit);
    const std::string_view payload = parts.back()->bytes().substr(header.header_size);
    // Only a whole file can be checked against the target digest here; a delta would first need
    // the old tree, which this function is not given.
    if (!solid && header.encoding == DeltaEncoding::whole &&
        sha256_of(payload.data(), payload.size()) != plan.jobs[i].target_digest) {
      fail_bad_plan(path, ErrorDetail::part_file_differs);
    }
    data[i].encoding = header.encoding;
    data[i].size = header.size;
    // The cost travels in the part's header, so assemble weighs the solid frame with the figures
    // found when the jobs ran.
    data[i].cost = header.cost;
    data[i].write = [payload](BundleWriter& writer) { writer.write(payload.data(), payload.size()); };
  }
  const JobData* solid = plan.solid.empty() ? nullptr : &data.back();
  return assemble(plan, data, solid, bundle, thread_count(threads));
}

}  // namespace quorvanta::tree
