// The property every bundle must have: applied to the old tree, in place or
// with --to, it gives the new tree exactly (bytes, modes, links); and the
// same trees give the same bundle bytes whatever the number of threads.
#include <gtest/gtest.h>

#include <functional>

#include "support/temp_dir.h"
#include "tree/tree_error.h"
#include "tree_fixture.h"

namespace quorvanta::testing {
namespace {

using Build = std::function<void(const std::string& root)>;

// One row: two builders, each given an existing empty root. Most new trees start from base and
// change it, so whatever they leave alone is equal on both sides.
struct TreeCase {
  const char* name;
  Build old_tree;
  Build new_tree;
};

void PrintTo(const TreeCase& tree_case, std::ostream* out) { *out << tree_case.name; }

// A file large enough for several content-defined chunks.
const std::string kAsset = tree_noise(200000, 7);
const std::string kOther = tree_noise(150000, 8);
// The three bodies differ in seed and length, so a mix-up between files in a rename, swap or cycle
// shows in the snapshots.
const std::string kThird = tree_noise(90000, 9);

void base(const std::string& root) {
  tree_put(root, "bin/tool", kAsset, 0755);
  tree_put(root, "data/a.bin", kOther);
  tree_put(root, "data/b.bin", kThird);
  tree_put(root, "README", "read me\n");
  // A folder with no file in it has to survive as an entry of its own, since no file path implies
  // it.
  tree_folder(root, "empty");
}

const TreeCase kCases[] = {
    {"no_change", base, base},
    {"an_edit", base,
     [](const std::string& root) {
       base(root);
       tree_put(root, "data/a.bin", tree_edited(kOther, 1));
     }},
    {"added_in_new_nested_folders", base,
     [](const std::string& root) {
       base(root);
       tree_put(root, "new/deep/er/file.txt", "new content\n");
       tree_put(root, "new/deep/other.bin", tree_noise(5000, 3));
     }},
    {"deleted_file_whose_folder_empties_and_empty_folder_kept", base,
     [](const std::string& root) {
       base(root);
       // The folder goes along with its file, so applying must delete "bin/tool" and then "bin",
       // yet keep "empty", which the new tree still has.
       tree_remove(root, "bin");
     }},
    {"pure_rename", base,
     [](const std::string& root) {
       base(root);
       tree_remove(root, "data/a.bin");
       tree_put(root, "moved/a-renamed.bin", kOther);
     }},
    {"rename_plus_edit", base,
     [](const std::string& root) {
       base(root);
       tree_remove(root, "data/a.bin");
       tree_put(root, "data/a-2.bin", tree_edited(kOther, 2));
     }},
    {"one_old_file_feeds_two_new", base,
     [](const std::string& root) {
       base(root);
       // Both new files come from "data/a.bin", which is itself deleted, so its content must stay
       // readable until both are built.
       tree_remove(root, "data/a.bin");
       tree_put(root, "x/first.bin", kOther);
       tree_put(root, "x/second.bin", tree_edited(kOther, 3));
     }},
    {"swap_of_two_names", base,
     [](const std::string& root) {
       base(root);
       // Each name takes the other's old content. Overwriting either file in place first would
       // destroy the source of the second.
       tree_put(root, "data/a.bin", kThird);
       tree_put(root, "data/b.bin", kOther);
     }},
    {"three_cycle_with_edits", base,
     [](const std::string& root) {
       base(root);
       // "data/a.bin" comes from the old "data/b.bin", that from "bin/tool", and that from
       // "data/a.bin". No order of overwriting works, so some old content has to be kept aside.
       tree_put(root, "data/a.bin", tree_edited(kThird, 4));
       tree_put(root, "data/b.bin", kAsset);
       tree_put(root, "bin/tool", tree_edited(kOther, 5), 0755);
     }},
    {"file_becomes_folder", base,
     [](const std::string& root) {
       base(root);
       // The file must make way before a folder can take its name, although the new file inside
       // holds the very same content.
       tree_remove(root, "README");
       tree_put(root, "README/index.txt", "read me\n");
     }},
    {"folder_becomes_file", base,
     [](const std::string& root) {
       base(root);
       tree_remove(root, "data");
       // The source of the new file lies beneath the name it takes: the old "data/a.bin" is needed
       // to build "data", but the folder must be gone before the file can stand there.
       tree_put(root, "data", tree_edited(kOther, 6));
     }},
    {"links_added_retargeted_removed",
     [](const std::string& root) {
       base(root);
       tree_link(root, "current", "data/a.bin");
       tree_link(root, "old-link", "README");
     },
     [](const std::string& root) {
       base(root);
       // "current" changes its target, "old-link" disappears and two links are new. One of these
       // climbs out of its folder but stays in the tree, the other leads nowhere, which is
       // allowed.
       tree_link(root, "current", "data/b.bin");
       tree_link(root, "bin/up", "../README");
       tree_link(root, "dangling", "not-there");
     }},
    {"link_becomes_file_and_file_becomes_link",
     [](const std::string& root) {
       base(root);
       tree_link(root, "current", "data/a.bin");
     },
     [](const std::string& root) {
       base(root);
       // Creating a link fails on a name that exists, so the file from base is removed first.
       tree_remove(root, "README");
       tree_link(root, "README", "data/b.bin");
       tree_put(root, "current", "now a file\n");
     }},
    {"only_the_executable_bit", base,
     [](const std::string& root) {
       base(root);
       // The contents are those of base, so the modes alone differ: 0644 to 0755, 0755 to 0644,
       // and 0755 to 0700 for the folder.
       tree_put(root, "README", "read me\n", 0755);
       tree_put(root, "bin/tool", kAsset, 0644);
       tree_folder(root, "empty", 0700);
     }},
    {"empty_files",
     [](const std::string& root) {
       base(root);
       tree_put(root, "was-empty", "");
       tree_put(root, "gets-empty", "content\n");
     },
     [](const std::string& root) {
       base(root);
       // Covers size zero on either side: a file that grows from nothing, one that shrinks to
       // nothing, and a new one with nothing in it.
       tree_put(root, "was-empty", "content now\n");
       tree_put(root, "gets-empty", "");
       tree_put(root, "new-empty", "");
     }},
    {"unicode_names", base,
     [](const std::string& root) {
       base(root);
       // The names are written as UTF-8 bytes, so they don't depend on the encoding of the source
       // file. They cover sequences of two, three and four bytes and a space.
       tree_put(root, "d\xC3\xA9j\xC3\xA0 vu/\xE6\x97\xA5\xE6\x9C\xAC.txt", "unicode\n");
       tree_put(root, "emoji \xF0\x9F\x98\x80", kThird);
     }},
    {"same_new_content_twice", base,
     [](const std::string& root) {
       base(root);
       // The content is in neither old file, so the two equal new files have no source in the old
       // tree.
       const std::string fresh = tree_noise(40000, 11);
       tree_put(root, "twice/one", fresh);
       tree_put(root, "twice/two", fresh);
     }},
    {"unrelated_new_file_under_old_name", base,
     [](const std::string& root) {
       base(root);
       // The same name and the same 150000 bytes in length, but from another seed: matching name
       // and size must not pass for matching content.
       tree_put(root, "data/a.bin", tree_noise(150000, 12));
     }},
};

class TreeRoundTrip : public ::testing::TestWithParam<TreeCase> {};

TEST_P(TreeRoundTrip, GivesTheNewTreeInPlaceAndBeside) {
  const TreeCase& tree_case = GetParam();
  TempDir dir;
  const std::string old_dir = dir.file("old");
  const std::string new_dir = dir.file("new");
  tree_folder(old_dir, "");
  tree_folder(new_dir, "");
  // The folders are made first so that both roots exist before a builder runs.
  tree_case.old_tree(old_dir);
  tree_case.new_tree(new_dir);
  const TreeSnapshot old_snapshot = tree_snapshot(old_dir);
  const TreeSnapshot expected = tree_snapshot(new_dir);

  const std::string bundle = make_bundle(old_dir, new_dir, 1);
  // One thread against fifteen: the order in which the work finishes must not reach the bytes.
  EXPECT_EQ(make_bundle(old_dir, new_dir, 15), bundle) << "the bundle depends on the number of threads";

  for (tree::BeneathMode mode : {tree::BeneathMode::automatic, tree::BeneathMode::walk}) {
    const std::string work = dir.file(mode == tree::BeneathMode::walk ? "walk" : "work");
    // Each mode gets a fresh copy, since applying in place uses up the old tree.
    tree_copy(old_dir, work);
    tree::ApplyOptions options;
    options.threads = 4;
    options.beneath = mode;
    apply_bundle(work, bundle, options);
    EXPECT_EQ(tree_differences(expected, tree_snapshot(work)), "") << "in place";
    // Applied again, it finds the new tree and changes nothing.
    EXPECT_EQ(apply_bundle(work, bundle).outcome, tree::ApplyOutcome::already_applied);
    EXPECT_EQ(tree_differences(expected, tree_snapshot(work)), "");
  }

  tree::ApplyOptions beside;
  beside.to = dir.file("beside");
  apply_bundle(old_dir, bundle, beside);
  EXPECT_EQ(tree_differences(expected, tree_snapshot(beside.to)), "") << "with --to";
  // With a separate target the old tree is only read, so "old" can still serve for the
  // verification below.
  EXPECT_EQ(tree_differences(old_snapshot, tree_snapshot(old_dir)), "") << "--to changed the old tree";
  // The exact list shows that no temporary file or folder was left beside the trees.
  EXPECT_EQ(dir.entries(), (std::vector<std::string>{"beside", "new", "old", "walk", "work"}));

  tree::MemoryBundleInput input(bundle);
  EXPECT_EQ(tree::tree_verify(old_dir, input, "bundle", {}).outcome, tree::ApplyOutcome::verified);
}

INSTANTIATE_TEST_SUITE_P(Cases, TreeRoundTrip, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<TreeCase>& param) { return param.param.name; });

TEST(TreeApply, LeavesIgnoredPathsAndExtraLocalFilesAlone) {
  TempDir dir;
  const std::string old_dir = dir.file("old");
  const std::string new_dir = dir.file("new");
  base(old_dir);
  base(new_dir);
  tree_put(old_dir, "logs/run.log", "old log\n");
  tree_put(new_dir, "logs/other.log", "new log\n");
  tree_put(new_dir, "data/a.bin", tree_edited(kOther, 9));
  tree_put(new_dir, "logs/keep.txt", "kept\n");
  // Ignoring "*.log" keeps both logs out of the bundle. Without it, "logs/run.log" would count as
  // deleted and "logs/other.log" as added.
  const std::string bundle = make_bundle(old_dir, new_dir, 2, {"*.log"});

  const std::string work = dir.file("work");
  tree_copy(old_dir, work);
  // This content differs from the old tree's, so the update would be refused if the bundle
  // recorded the file.
  tree_put(work, "logs/run.log", "a local log the update must not touch\n");
  tree_put(work, "data/local-notes.txt", "mine\n");
  apply_bundle(work, bundle);

  // Starts from the new tree, drops the log the bundle never carried, and adds the two local
  // files, which must come through unchanged.
  TreeSnapshot expected = tree_snapshot(new_dir);
  expected.erase("logs/other.log");
  expected["logs/run.log"] = "file 644 a local log the update must not touch\n";
  expected["data/local-notes.txt"] = "file 644 mine\n";
  EXPECT_EQ(tree_differences(expected, tree_snapshot(work)), "");
}

TEST(TreeApply, RefusesALocallyModifiedFileNamingItAndChangesNothing) {
  TempDir dir;
  const std::string old_dir = dir.file("old");
  const std::string new_dir = dir.file("new");
  base(old_dir);
  base(new_dir);
  tree_put(new_dir, "data/a.bin", tree_edited(kOther, 10));
  tree_remove(new_dir, "README");
  const std::string bundle = make_bundle(old_dir, new_dir);

  const std::string work = dir.file("work");
  tree_copy(old_dir, work);
  std::string same_size = kOther;  // found by its content alone
  // Flips one bit in the middle of the 150000 bytes, so the size still agrees.
  same_size[70000] ^= 1;
  tree_put(work, "data/a.bin", same_size);
  // Twelve bytes instead of the eight of "read me\n", so this one is found by its size. The file
  // is checked although the update would only delete it.
  tree_put(work, "README", "edited here\n");
  const TreeSnapshot before = tree_snapshot(work);
  try {
    apply_bundle(work, bundle);
    FAIL() << "a modified tree was updated";
  } catch (const Error& error) {
    ASSERT_EQ(error.detail(), ErrorDetail::tree_not_old_tree) << error.what();
    // Both files must be reported, not just the first one found. They come in byte order, where
    // the capital R of "README" sorts before the small d of "data/a.bin".
    ASSERT_EQ(error.parts().size(), 2u);
    EXPECT_EQ(error.parts()[0].subject, "README");
    EXPECT_EQ(error.parts()[0].detail, ErrorDetail::entry_size_differs);
    EXPECT_EQ(error.parts()[1].subject, "data/a.bin");
    EXPECT_EQ(error.parts()[1].detail, ErrorDetail::entry_content_differs);
  }
  // The local edits must still be there, and no other file may have been updated before the
  // refusal.
  EXPECT_EQ(tree_differences(before, tree_snapshot(work)), "");
}

}  // namespace
}  // namespace quorvanta::testing
