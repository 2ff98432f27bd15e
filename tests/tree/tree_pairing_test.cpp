// Where each new file comes from: a table of small trees and the operation
// and source the bundle must choose for one file.
#include <gtest/gtest.h>

#include <functional>

#include "support/temp_dir.h"
#include "tree/tree_bundle.h"
#include "tree/tree_manifest.h"
#include "tree_fixture.h"

namespace quorvanta::testing {
namespace {

// Different seeds give two bodies with no content in common, so a source chosen by content can be
// told apart from a wrong one.
const std::string kBody = tree_noise(60000, 21);
const std::string kOther = tree_noise(60000, 22);

// One row: `build` fills both trees, and the test looks up `file` in the manifest and compares its
// operation and source.
struct PairingCase {
  const char* name;
  std::function<void(const std::string& old_dir, const std::string& new_dir)> build;
  const char* file;  // the new file looked at
  tree::Operation operation;
  const char* source;  // "" when none
};

void PrintTo(const PairingCase& pairing, std::ostream* out) { *out << pairing.name; }

// Many edits: no content-defined chunk of the file survives.
std::string heavily_edited(const std::string& bytes) {
  std::string edited = bytes;
  // Changes single bytes at 500, 2000, 3500 and so on, 40 of them in a body of 60000. XOR with a
  // value other than zero changes the byte whatever it was, and the length stays the same.
  for (std::size_t at = 500; at < edited.size(); at += 1500) edited[at] = static_cast<char>(edited[at] ^ 0x5A);
  return edited;
}

const PairingCase kCases[] = {
    {"same_name_edited",
     [](const std::string& o, const std::string& n) {
       tree_put(o, "a/file", kBody);
       tree_put(n, "a/file", tree_edited(kBody, 1));
     },
     "a/file", tree::Operation::patch, "a/file"},
    {"same_content_elsewhere_is_a_copy",
     [](const std::string& o, const std::string& n) {
       tree_put(o, "a/file", kBody);
       tree_put(n, "b/renamed", kBody);
     },
     "b/renamed", tree::Operation::copy, "a/file"},
    {"moved_and_edited_found_by_shared_content",
     [](const std::string& o, const std::string& n) {
       tree_put(o, "a/file", kBody);
       // A second old file of the same size, so that choosing "a/file" has to come from the shared
       // content.
       tree_put(o, "a/other", kOther);
       tree_put(n, "b/renamed", tree_edited(kBody, 2));
     },
     "b/renamed", tree::Operation::patch, "a/file"},
    {"same_name_replaced_by_another_files_content",
     [](const std::string& o, const std::string& n) {
       tree_put(o, "a/file", kBody);
       tree_put(o, "a/other", kOther);
       // The name points to "a/file" but the content comes from "a/other", so the content has to
       // win over the name.
       tree_put(n, "a/file", tree_edited(kOther, 3));
       tree_put(n, "a/other", "gone\n");
     },
     "a/file", tree::Operation::patch, "a/other"},
    {"moved_and_edited_everywhere_found_by_its_own_name",
     [](const std::string& o, const std::string& n) {
       tree_put(o, "a/asset.bin", kBody);
       tree_put(o, "a/unrelated.bin", kOther);
       // With no chunk shared, the file name "asset.bin" is what ties the new file to its source.
       tree_put(n, "moved/asset.bin", heavily_edited(kBody));
     },
     "moved/asset.bin", tree::Operation::patch, "a/asset.bin"},
    {"unrelated_new_file_is_whole",
     [](const std::string& o, const std::string& n) {
       tree_put(o, "a/file", kBody);
       // Neither name nor content matches the old file, so there is no source and the data is
       // stored whole.
       tree_put(n, "b/new", kOther);
     },
     "b/new", tree::Operation::add, ""},
};

class TreePairing : public ::testing::TestWithParam<PairingCase> {};

TEST_P(TreePairing, ChoosesTheSource) {
  TempDir dir;
  const std::string old_dir = dir.file("old");
  const std::string new_dir = dir.file("new");
  tree_folder(old_dir, "");
  tree_folder(new_dir, "");
  GetParam().build(old_dir, new_dir);
  // Each file on its own: the solid frame would hide the choice.
  const std::string bundle = make_bundle(old_dir, new_dir, 1, {}, false);
  tree::MemoryBundleInput input(bundle);
  const tree::BundleInfo info = tree::tree_bundle_info(input, "bundle");
  const tree::ManifestEntry* found = nullptr;
  for (const tree::ManifestEntry& entry : info.manifest.entries) {
    // The pointer leads into `info`, which lives to the end of the test.
    if (entry.name == GetParam().file) found = &entry;
  }
  // Stops the test here when the file is not listed, before the pointer is used.
  ASSERT_NE(found, nullptr);
  // Comparing names instead of enum values makes a failure readable. The std::string on one side
  // makes it a comparison of text and not of pointers.
  EXPECT_EQ(tree::operation_name(found->operation), std::string(tree::operation_name(GetParam().operation)));
  EXPECT_EQ(found->source, GetParam().source);
}

INSTANTIATE_TEST_SUITE_P(Cases, TreePairing, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<PairingCase>& param) { return param.param.name; });

}  // namespace
}  // namespace quorvanta::testing
