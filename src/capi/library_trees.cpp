#include "capi/library_trees.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "common/error.h"
#include "common/output_file.h"
#include "tree/tree_apply.h"
#include "tree/tree_bundle.h"
#include "tree/tree_create.h"
#include "tree/tree_error.h"

namespace quorvanta {
namespace {

// The tree mode tells its steps from each of its threads as they finish a
// file; the caller's function hears them on the thread of the call only, as
// every function of the library promises. A step told on another thread is
// kept (the furthest reached) and heard with the next one told on the
// thread of the call, which the tree mode gives at the end of each of its
// stages. A stop asked is the answer to every thread from then on.
//
// The tree mode counts its stages on: create-tree's count runs through the
// bytes of both trees, then on through the new files' bytes it makes data
// for, its total growing when the second stage begins. Each stage is a
// phase of its own here, from 0 to its own total.
class TreeProgress {
 public:
  TreeProgress(const qv_options& options, std::initializer_list<int> phases)
      : callback_(options.progress), user_(options.user), phases_(phases), caller_(std::this_thread::get_id()) {}

  tree::TreeProgress steps() {
    if (callback_ == nullptr) return {};
    return [this](std::uint64_t done, std::uint64_t total) { return step(done, total); };
  }

  // The stages the tree mode did not reach (a tree that is the new tree
  // already builds nothing), each started and ended.
  void finish() {
    if (callback_ == nullptr) return;
    if (told_phase_ == 0) begin_stage(0);
    for (;;) {
      tell(phases_[stage_], stage_total_, stage_total_);
      if (stage_ + 1 >= phases_.size()) break;
      begin_stage(stage_base_ + stage_total_);
    }
  }

  // The last chance to stop before an output is saved. Throws the job's
  // cancel when a stop was asked.
  void saving() {
    if (callback_ != nullptr) tell(QV_PHASE_SAVE, 1, 1);
    if (stopped_) tree::fail_cancelled();
  }

 private:
  bool step(std::uint64_t done, std::uint64_t total) {
    if (stopped_) return false;
    {
      std::lock_guard<std::mutex> guard(lock_);
      if (total > furthest_total_ || (total == furthest_total_ && done > furthest_done_)) {
        furthest_total_ = total;
        furthest_done_ = done;
      }
      if (std::this_thread::get_id() != caller_) return true;
      done = furthest_done_;
      total = furthest_total_;
    }
    if (told_phase_ == 0) begin_stage(total);
    // A total beyond the stage's is the next stage's.
    while (total > stage_base_ + stage_total_ && stage_ + 1 < phases_.size()) {
      tell(phases_[stage_], stage_total_, stage_total_);
      begin_stage(total);
    }
    if (done >= stage_base_) tell(phases_[stage_], done - stage_base_, stage_total_);
    return !stopped_;
  }

  // The stage that begins with `whole` as the tree mode's total: the first,
  // or the one after the current stage.
  void begin_stage(std::uint64_t whole) {
    if (told_phase_ != 0) {
      stage_base_ += stage_total_;
      ++stage_;
    }
    stage_total_ = whole - stage_base_;
    tell(phases_[stage_], 0, stage_total_);
  }

  // Tells the caller `done` of `total` in `phase`: a phase that begins at 0
  // first, then only steps forward.
  void tell(int phase, std::uint64_t done, std::uint64_t total) {
    if (phase != told_phase_) {
      told_phase_ = phase;
      told_done_ = 0;
      call(phase, 0, total);
      if (done == 0) return;
    }
    if (done <= told_done_ || done > total) return;
    told_done_ = done;
    call(phase, done, total);
  }

  void call(int phase, std::uint64_t done, std::uint64_t total) {
    if (!stopped_ && callback_(user_, phase, done, total) != 0) stopped_ = true;
  }

  qv_progress_fn callback_;
  void* user_;
  std::vector<int> phases_;
  std::thread::id caller_;
  std::atomic<bool> stopped_{false};
  std::mutex lock_;
  std::uint64_t furthest_done_ = 0;
  std::uint64_t furthest_total_ = 0;
  // Of the thread of the call only.
  std::size_t stage_ = 0;
  std::uint64_t stage_base_ = 0;
  std::uint64_t stage_total_ = 0;
  int told_phase_ = 0;
  std::uint64_t told_done_ = 0;
};

std::uint32_t tree_threads(const qv_options& options) {
  return static_cast<std::uint32_t>(options.threads);  // checked not negative
}

// A bundle opened to be read.
class BundleFile {
 public:
  explicit BundleFile(const std::string& path) : path_(path) {
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) throw_error(ErrorCode::cant_open, ErrorDetail::open_failed, path, errno);
    struct stat status {};
    if (::fstat(fd_, &status) == 0 && S_ISDIR(status.st_mode)) {
      ::close(fd_);
      tree::fail_not_a_bundle(path, ErrorDetail::bundle_is_folder);
    }
    input_ = std::make_unique<tree::FdBundleInput>(fd_, path_);
  }
  ~BundleFile() { ::close(fd_); }
  BundleFile(const BundleFile&) = delete;
  BundleFile& operator=(const BundleFile&) = delete;

  tree::BundleInput& input() { return *input_; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  int fd_ = -1;
  std::unique_ptr<tree::FdBundleInput> input_;
};

tree::ApplyOptions apply_options(const std::string& to_dir, const qv_options& options, TreeProgress& progress) {
  tree::ApplyOptions apply;
  apply.threads = tree_threads(options);
  apply.to = to_dir;
  apply.progress = progress.steps();
  return apply;
}

}  // namespace

void library_create_tree(const std::string& old_dir, const std::string& new_dir, const std::string& bundle_path,
                         const qv_options& options) {
  tree::refuse_output_inside(bundle_path, {old_dir, new_dir});
  struct stat status {};
  if (::stat(bundle_path.c_str(), &status) == 0 && S_ISDIR(status.st_mode)) {
    tree::fail_refused_target(bundle_path, ErrorDetail::tree_output_is_folder);
  }
  tree::CreateOptions create;
  create.threads = tree_threads(options);
  if (options.ignore != nullptr) {
    for (const char* const* pattern = options.ignore; *pattern != nullptr; ++pattern)
      create.ignore.emplace_back(*pattern);
  }
  TreeProgress progress(options, {QV_PHASE_TREE_READ, QV_PHASE_TREE_MAKE});
  create.progress = progress.steps();
  errno = 0;
  std::unique_ptr<OutputFile> bundle = OutputFile::create(bundle_path);
  if (!bundle) throw_error(ErrorCode::cant_write, ErrorDetail::cant_create_output, bundle_path, errno);
  tree::tree_create(old_dir, new_dir, *bundle, create);
  progress.finish();
  progress.saving();
  bundle->commit();
}

void library_apply_tree(const std::string& dir, const std::string& bundle_path, const std::string& to_dir,
                        const qv_options& options) {
  BundleFile bundle(bundle_path);
  TreeProgress progress(options, {QV_PHASE_TREE_BUILD});
  // The tree mode heard the last stop that counts, at the end of its build:
  // what is told after it comes once the update is made.
  tree::tree_apply(dir, bundle.input(), bundle.path(), apply_options(to_dir, options, progress));
  progress.finish();
}

void library_verify_tree(const std::string& dir, const std::string& bundle_path, const qv_options& options) {
  BundleFile bundle(bundle_path);
  TreeProgress progress(options, {QV_PHASE_TREE_BUILD});
  tree::tree_verify(dir, bundle.input(), bundle.path(), apply_options({}, options, progress));
  progress.finish();
}

void library_recover_tree(const std::string& dir, const std::string& bundle_path, const std::string& to_dir,
                          const qv_options& options) {
  if (options.rollback == 0) {
    library_apply_tree(dir, bundle_path, to_dir, options);
    return;
  }
  tree::ApplyOptions apply;
  apply.to = to_dir;
  tree::tree_roll_back(dir, apply);
}

}  // namespace quorvanta
