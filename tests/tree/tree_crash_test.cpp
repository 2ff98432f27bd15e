// All or nothing across crashes: the process is ended at the k-th change an
// update makes to the file system (a write, sync, rename, unlink, folder,
// link or mode), for every k. After each crash nothing outside the staging
// folder is anything but the old or the new entry of its name; the next
// apply-tree ends exactly at the new tree, and --rollback exactly at the
// old one.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "support/temp_dir.h"
#include "tree/tree_error.h"
#include "tree/tree_journal.h"
#include "tree_fixture.h"

namespace quorvanta::testing {
namespace {

constexpr int kCrashed = 86;

class CrashAt final : public tree::TreeFaults {
 public:
  explicit CrashAt(int crash_at) : crash_at_(crash_at) {}
  void before(tree::TreeOp, std::string_view) override {
    if (++count_ == crash_at_) ::_exit(kCrashed);
  }
  int count() const { return count_; }

 private:
  int crash_at_;
  int count_ = 0;
};

// Runs `job` in a child process that crashes at the `crash_at`-th change;
// its exit status (kCrashed when it crashed, 0 when it finished first).
int run_crashing(const std::function<void(tree::TreeFaults*)>& job, int crash_at) {
  const pid_t child = ::fork();
  if (child == 0) {
    CrashAt faults(crash_at);
    try {
      job(&faults);
    } catch (...) {
      ::_exit(1);
    }
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void old_tree(const std::string& root) {
  tree_put(root, "bin/tool", tree_noise(30000, 1), 0755);
  tree_put(root, "data/a.bin", tree_noise(20000, 2));
  tree_put(root, "data/b.bin", tree_noise(9000, 3));
  tree_put(root, "gone/deep/x", "x\n");
  tree_put(root, "README", "read me\n");
  tree_put(root, "mode-only", "same\n");
  tree_link(root, "current", "data/a.bin");
}

void new_tree(const std::string& root) {
  tree_put(root, "bin/tool", tree_edited(tree_noise(30000, 1), 4), 0755);
  tree_put(root, "data/b.bin", tree_noise(20000, 2));  // a.bin renamed over b.bin
  tree_put(root, "data/c.bin", tree_edited(tree_noise(9000, 3), 5));
  tree_put(root, "README/index", "read me\n");  // a file becomes a folder
  tree_put(root, "new/nested/file", "fresh\n");
  tree_put(root, "mode-only", "same\n", 0755);
  tree_link(root, "current", "data/b.bin");
}

struct Trees {
  TempDir dir;
  std::string old_dir = dir.file("old");
  std::string new_dir = dir.file("new");
  TreeSnapshot old_snapshot;
  TreeSnapshot new_snapshot;
  std::string bundle;

  Trees() {
    old_tree(old_dir);
    new_tree(new_dir);
    old_snapshot = tree_snapshot(old_dir);
    new_snapshot = tree_snapshot(new_dir);
    bundle = make_bundle(old_dir, new_dir);
  }
};

tree::ApplyOptions serial(tree::TreeFaults* faults, const std::string& to = {}) {
  tree::ApplyOptions options;
  options.threads = 1;
  options.faults = faults;
  options.to = to;
  return options;
}

TEST(TreeCrash, EveryCrashInPlaceRollsForwardOrBack) {
  Trees trees;
  const std::string count_dir = trees.dir.file("count");
  tree_copy(trees.old_dir, count_dir);
  CrashAt counter(-1);
  apply_bundle(count_dir, trees.bundle, serial(&counter));
  ASSERT_EQ(tree_differences(trees.new_snapshot, tree_snapshot(count_dir)), "");
  const int changes = counter.count();
  ASSERT_GT(changes, 20);

  for (int k = 1; k <= changes; ++k) {
    SCOPED_TRACE("crash at change " + std::to_string(k) + " of " + std::to_string(changes));
    const std::string crashed = trees.dir.file("crashed");
    std::filesystem::remove_all(crashed);
    tree_copy(trees.old_dir, crashed);
    ASSERT_EQ(run_crashing([&](tree::TreeFaults* faults) { apply_bundle(crashed, trees.bundle, serial(faults)); }, k),
              kCrashed);
    for (const auto& [name, value] : tree_snapshot(crashed)) {
      if (name.starts_with(tree::kStagingFolder)) continue;
      auto old_entry = trees.old_snapshot.find(name);
      auto new_entry = trees.new_snapshot.find(name);
      const bool known = (old_entry != trees.old_snapshot.end() && old_entry->second == value) ||
                         (new_entry != trees.new_snapshot.end() && new_entry->second == value);
      EXPECT_TRUE(known) << "stray entry after the crash: " << name;
    }

    const std::string forward = trees.dir.file("forward");
    const std::string back = trees.dir.file("back");
    std::filesystem::remove_all(forward);
    std::filesystem::remove_all(back);
    tree_copy(crashed, forward);
    tree_copy(crashed, back);
    try {
      apply_bundle(forward, trees.bundle, serial(nullptr));
    } catch (const Error& error) {
      ADD_FAILURE() << "the run after the crash failed: " << error.subject() << ": " << error.what();
    }
    EXPECT_EQ(tree_differences(trees.new_snapshot, tree_snapshot(forward)), "");

    const std::string staging = back + "/" + tree::kStagingFolder;
    const bool started = std::filesystem::exists(staging);
    const bool done = std::filesystem::exists(staging + "/done");
    try {
      tree::tree_roll_back(back, serial(nullptr));
      EXPECT_TRUE(started && !done) << "rolled back an update that had not begun or had finished";
      EXPECT_EQ(tree_differences(trees.old_snapshot, tree_snapshot(back)), "");
    } catch (const Error& error) {
      // Before anything was staged there is nothing to undo; past the
      // commit the old files may be gone, so the update is finished instead.
      EXPECT_EQ(error.detail(), ErrorDetail::tree_nothing_pending) << error.what();
      const TreeSnapshot left = tree_snapshot(back);
      if (done) {
        EXPECT_EQ(tree_differences(trees.new_snapshot, left), "");
      } else {
        EXPECT_TRUE(left == trees.old_snapshot || left == trees.new_snapshot)
            << "refused to roll back a tree in the middle of an update:\n"
            << tree_differences(trees.old_snapshot, left);
      }
    }
  }
}

TEST(TreeCrash, EveryCrashBesideLeavesOnlyThePartialTree) {
  Trees trees;
  CrashAt counter(-1);
  apply_bundle(trees.old_dir, trees.bundle, serial(&counter, trees.dir.file("count")));
  const int changes = counter.count();
  ASSERT_GT(changes, 20);
  const std::string to = trees.dir.file("to");
  const std::string part = trees.dir.file(tree::partial_tree_name(to));
  for (int k = 1; k <= changes; ++k) {
    SCOPED_TRACE("crash at change " + std::to_string(k) + " of " + std::to_string(changes));
    std::filesystem::remove_all(to);
    ASSERT_EQ(run_crashing(
                  [&](tree::TreeFaults* faults) { apply_bundle(trees.old_dir, trees.bundle, serial(faults, to)); }, k),
              kCrashed);
    EXPECT_EQ(tree_differences(trees.old_snapshot, tree_snapshot(trees.old_dir)), "");
    const bool renamed = std::filesystem::exists(to);
    if (renamed) {
      EXPECT_EQ(tree_differences(trees.new_snapshot, tree_snapshot(to)), "");  // the crash came after the rename
      continue;
    }
    if (std::filesystem::exists(part)) {
      tree::tree_roll_back(trees.old_dir, serial(nullptr, to));
      EXPECT_FALSE(std::filesystem::exists(part));
    }
    ASSERT_EQ(run_crashing(
                  [&](tree::TreeFaults* faults) { apply_bundle(trees.old_dir, trees.bundle, serial(faults, to)); }, k),
              kCrashed);
    apply_bundle(trees.old_dir, trees.bundle, serial(nullptr, to));
    EXPECT_EQ(tree_differences(trees.new_snapshot, tree_snapshot(to)), "");
    EXPECT_FALSE(std::filesystem::exists(part));
  }
}

}  // namespace
}  // namespace quorvanta::testing
