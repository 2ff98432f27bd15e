// The release-tree functions of the C library, through quorvanta.h only:
// the trees they make and apply compared entry by entry (content, mode,
// link target), their progress and its stop, and the recovery of an update
// cut short by a real crash.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "progress_log.h"
#include "quorvanta.h"
#include "support/temp_dir.h"

extern "C" int quorvanta_header_use_trees_c(const char* folder, const char* ignored);

namespace quorvanta {
namespace {

namespace fs = std::filesystem;
using testing::expect_sound_progress;
using testing::log_progress;
using testing::ProgressLog;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

void put(const std::string& root, const std::string& name, const std::string& content, unsigned mode = 0644) {
  const fs::path path = fs::path(root) / name;
  fs::create_directories(path.parent_path());
  write_file(path.string(), content);
  ::chmod(path.c_str(), mode);
}

// Every entry beneath `root` by name: "file 644 <content>", "folder 755",
// "link <target>".
std::map<std::string, std::string> snapshot(const std::string& root) {
  std::map<std::string, std::string> entries;
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(root)) {
    const std::string name = fs::relative(entry.path(), root).string();
    struct stat status {};
    ::lstat(entry.path().c_str(), &status);
    char mode[8];
    std::snprintf(mode, sizeof mode, "%o", status.st_mode & 0777u);
    if (S_ISLNK(status.st_mode)) {
      entries[name] = "link " + fs::read_symlink(entry.path()).string();
    } else if (S_ISDIR(status.st_mode)) {
      entries[name] = std::string("folder ") + mode;
    } else {
      const testing::Bytes bytes = read_file(entry.path().string());
      entries[name] = std::string("file ") + mode + " " + std::string(bytes.begin(), bytes.end());
    }
  }
  return entries;
}

std::string noise(std::size_t size, unsigned seed) {
  std::string bytes(size, '\0');
  std::uint32_t state = seed * 2654435761u + 1;
  for (char& byte : bytes) {
    state = state * 1664525u + 1013904223u;
    byte = static_cast<char>(state >> 24);
  }
  return bytes;
}

// Trees `old_dir` and `new_dir`: an edit, a rename, a file added in new
// nested folders, a file deleted with its folder, a link retargeted, a
// mode changed, files replaced and files left as they are.
void make_trees(const std::string& old_dir, const std::string& new_dir) {
  const std::string asset = noise(120000, 1);
  put(old_dir, "bin/tool", noise(50000, 2), 0644);
  put(old_dir, "data/asset.bin", asset);
  put(old_dir, "data/edited.bin", noise(80000, 3));
  put(old_dir, "gone/only", "gone\n");
  put(old_dir, "README", "read me\n");
  fs::create_symlink("README", fs::path(old_dir) / "link");

  put(new_dir, "bin/tool", noise(50000, 2), 0755);
  put(new_dir, "moved/asset.bin", asset);
  std::string edited = noise(80000, 3);
  edited.replace(40000, 6, "edited");
  put(new_dir, "data/edited.bin", edited);
  put(new_dir, "new/deep/file.txt", "new content\n");
  put(new_dir, "README", "read me\n");
  fs::create_symlink("bin/tool", fs::path(new_dir) / "link");
  // Enough files for every thread to have its share.
  for (unsigned i = 0; i < 40; ++i) {
    const std::string name = "many/" + std::to_string(i);
    put(old_dir, name, noise(20000, 10 + i));
    put(new_dir, name, i % 2 == 0 ? noise(20000, 10 + i) : noise(20000, 100 + i));
  }
}

qv_options options_of(int threads) {
  qv_options options;
  qv_options_init(&options);
  options.threads = threads;
  return options;
}

// The trees old/ and new/ of make_trees in a folder of their own; u.qvt is
// where a bundle goes.
class LibraryTrees : public ::testing::Test {
 protected:
  LibraryTrees() {
    make_trees(old_dir, new_dir);
    old_tree = snapshot(old_dir);
  }

  TempDir dir;
  std::string old_dir = dir.file("old");
  std::string new_dir = dir.file("new");
  std::string bundle = dir.file("u.qvt");
  std::map<std::string, std::string> old_tree;
  qv_error err{};
};

TEST_F(LibraryTrees, ACProgramUsesEveryTreeFunction) {
  put(old_dir, "notes.tmp", "mine\n");
  EXPECT_EQ(quorvanta_header_use_trees_c(dir.path().string().c_str(), "*.tmp"), 1);
  std::map<std::string, std::string> expected = snapshot(new_dir);
  std::map<std::string, std::string> built = snapshot(dir.file("built"));
  // What is ignored is none of the update's business: it stays with the old tree.
  EXPECT_EQ(built.count("notes.tmp"), 0u);
  EXPECT_EQ(built, expected);
}

// Create then apply gives the new tree back, in place and beside the old
// one, and the bundle is the same whatever the number of threads.
TEST_F(LibraryTrees, CreateThenApplyGivesTheNewTreeInPlaceAndBeside) {
  const auto expected = snapshot(new_dir);
  for (int threads : {1, 5}) {
    const qv_options options = options_of(threads);
    const std::string made = threads == 1 ? bundle : dir.file("u5.qvt");
    ASSERT_EQ(qv_create_tree(old_dir.c_str(), new_dir.c_str(), made.c_str(), &options, &err), QV_OK) << err.message;
  }
  EXPECT_EQ(read_file(bundle), read_file(dir.file("u5.qvt")));

  ASSERT_EQ(qv_verify_tree(old_dir.c_str(), bundle.c_str(), nullptr, &err), QV_OK) << err.message;
  EXPECT_EQ(snapshot(old_dir), old_tree);

  ASSERT_EQ(qv_apply_tree(old_dir.c_str(), bundle.c_str(), dir.file("beside").c_str(), nullptr, &err), QV_OK)
      << err.message;
  EXPECT_EQ(snapshot(dir.file("beside")), expected);
  EXPECT_EQ(snapshot(old_dir), old_tree);

  fs::copy(dir.file("old"), dir.file("work"), fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  ASSERT_EQ(qv_apply_tree(dir.file("work").c_str(), bundle.c_str(), nullptr, nullptr, &err), QV_OK) << err.message;
  EXPECT_EQ(snapshot(dir.file("work")), expected);
  // Again: the tree is the new tree already, and stays it.
  ASSERT_EQ(qv_apply_tree(dir.file("work").c_str(), bundle.c_str(), "", nullptr, &err), QV_OK) << err.message;
  EXPECT_EQ(snapshot(dir.file("work")), expected);
}

TEST_F(LibraryTrees, RefusalsHaveTheirCodeAndTheToolsWordsAndChangeNothing) {
  ASSERT_EQ(qv_create_tree(old_dir.c_str(), new_dir.c_str(), bundle.c_str(), nullptr, &err), QV_OK) << err.message;
  put(old_dir, "data/edited.bin", "changed here\n");
  const auto changed = snapshot(old_dir);
  struct Case {
    const char* name;
    std::function<int()> call;
    int code;
    std::string message;
  };
  const Case cases[] = {
      {"a changed file", [&] { return qv_apply_tree(old_dir.c_str(), bundle.c_str(), nullptr, nullptr, &err); },
       QV_ERROR_WRONG_OLD_FILE,
       old_dir + ": not the tree this bundle was made from: data/edited.bin: has 13 bytes, the bundle expects 80000; "
                 "nothing was changed"},
      {"verified", [&] { return qv_verify_tree(old_dir.c_str(), bundle.c_str(), nullptr, &err); },
       QV_ERROR_WRONG_OLD_FILE,
       old_dir + ": not the tree this bundle was made from: data/edited.bin: has 13 bytes, the bundle expects 80000; "
                 "nothing was changed"},
      {"not a bundle",
       [&] { return qv_apply_tree(old_dir.c_str(), (old_dir + "/README").c_str(), nullptr, nullptr, &err); },
       QV_ERROR_NOT_A_PATCH, ""},
      {"a bundle inside its tree",
       [&] { return qv_create_tree(old_dir.c_str(), new_dir.c_str(), (new_dir + "/u.qvt").c_str(), nullptr, &err); },
       QV_ERROR_INVALID_ARGUMENT,
       new_dir + "/u.qvt: lies inside " + new_dir + ", which it is made from; write it elsewhere; nothing was changed"},
      {"no tree", [&] { return qv_apply_tree(nullptr, bundle.c_str(), nullptr, nullptr, &err); },
       QV_ERROR_INVALID_ARGUMENT, "no tree was given"},
      {"no bundle to finish with", [&] { return qv_recover_tree(old_dir.c_str(), nullptr, nullptr, nullptr, &err); },
       QV_ERROR_INVALID_ARGUMENT, "no bundle was given"},
      {"nothing to roll back",
       [&] {
         qv_options options = options_of(0);
         options.rollback = 1;
         return qv_recover_tree(old_dir.c_str(), nullptr, nullptr, &options, &err);
       },
       QV_ERROR_INVALID_ARGUMENT, old_dir + ": no unfinished update to roll back"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.call(), c.code) << err.message;
    EXPECT_EQ(err.code, c.code);
    if (!c.message.empty()) {
      EXPECT_EQ(std::string(err.message), c.message);
    }
    EXPECT_NE(std::string(err.message), "");
    EXPECT_EQ(snapshot(old_dir), changed);
    EXPECT_FALSE(fs::exists(new_dir + "/u.qvt"));
  }
}

// Progress comes on the calling thread, however many threads do the work,
// phase after phase; a stop asked leaves no bundle, or the tree as it was.
TEST_F(LibraryTrees, ProgressIsSoundOnTheCallingThreadAndAStopChangesNothing) {
  ProgressLog create_log;
  qv_options options = options_of(4);
  options.progress = log_progress;
  options.user = &create_log;
  ASSERT_EQ(qv_create_tree(old_dir.c_str(), new_dir.c_str(), bundle.c_str(), &options, &err), QV_OK) << err.message;
  expect_sound_progress(create_log, {QV_PHASE_TREE_READ, QV_PHASE_TREE_MAKE, QV_PHASE_SAVE});

  ProgressLog verify_log;
  options.user = &verify_log;
  ASSERT_EQ(qv_verify_tree(old_dir.c_str(), bundle.c_str(), &options, &err), QV_OK) << err.message;
  expect_sound_progress(verify_log, {QV_PHASE_TREE_BUILD});

  for (int phase : {QV_PHASE_TREE_READ, QV_PHASE_TREE_MAKE, QV_PHASE_SAVE}) {
    SCOPED_TRACE(phase);
    ProgressLog stopping;
    stopping.stop_in_phase = phase;
    options.user = &stopping;
    const std::string stopped = dir.file("stopped.qvt");
    EXPECT_EQ(qv_create_tree(old_dir.c_str(), new_dir.c_str(), stopped.c_str(), &options, &err), QV_ERROR_CANCELLED);
    EXPECT_EQ(std::string(err.message), "cancelled; nothing was changed");
    EXPECT_FALSE(fs::exists(stopped));
    EXPECT_EQ(dir.entries(), (std::vector<std::string>{"new", "old", "u.qvt"}));
  }

  ProgressLog stopping;
  stopping.stop_in_phase = QV_PHASE_TREE_BUILD;
  options.user = &stopping;
  EXPECT_EQ(qv_apply_tree(old_dir.c_str(), bundle.c_str(), nullptr, &options, &err), QV_ERROR_CANCELLED);
  EXPECT_EQ(snapshot(old_dir), old_tree);  // the staging folder too is gone
}

constexpr int kCrashed = 86;

int crash_once_built(void*, int phase, unsigned long long done, unsigned long long) {
  if (phase == QV_PHASE_TREE_BUILD && done > 0) ::_exit(kCrashed);
  return 0;
}

// Applies the bundle in a child process that dies once it has built a file.
void apply_crashing(const std::string& dir, const std::string& bundle) {
  const pid_t child = ::fork();
  if (child == 0) {
    qv_options options = options_of(1);
    options.progress = crash_once_built;
    qv_apply_tree(dir.c_str(), bundle.c_str(), nullptr, &options, nullptr);
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), kCrashed);
}

TEST_F(LibraryTrees, AnUpdateCutShortIsRolledBackOrFinished) {
  ASSERT_EQ(qv_create_tree(old_dir.c_str(), new_dir.c_str(), bundle.c_str(), nullptr, &err), QV_OK) << err.message;

  apply_crashing(old_dir, bundle);
  EXPECT_NE(snapshot(old_dir), old_tree);  // what was staged is there
  qv_options rollback = options_of(0);
  rollback.rollback = 1;
  ASSERT_EQ(qv_recover_tree(old_dir.c_str(), nullptr, nullptr, &rollback, &err), QV_OK) << err.message;
  EXPECT_EQ(snapshot(old_dir), old_tree);

  apply_crashing(old_dir, bundle);
  ASSERT_EQ(qv_recover_tree(old_dir.c_str(), bundle.c_str(), nullptr, nullptr, &err), QV_OK) << err.message;
  EXPECT_EQ(snapshot(old_dir), snapshot(new_dir));
}

}  // namespace
}  // namespace quorvanta
