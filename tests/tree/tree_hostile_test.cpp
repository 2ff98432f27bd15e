// Bundles made to harm: each is refused with a clear fault and the tree,
// and everything beside it, left exactly as it was.
#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <zstd.h>

#include <functional>
#include <map>
#include <nlohmann/json.hpp>

#include "common/byte_stream.h"
#include "support/temp_dir.h"
#include "tree/tree_bundle.h"
#include "tree_fixture.h"

namespace quorvanta::testing {
namespace {

using nlohmann::json;

// One tar member to be written, a regular file unless a case changes its type or sets a hard link.
struct Member {
  Member(std::string member_name, std::string member_data)
      : name(std::move(member_name)), data(std::move(member_data)) {}
  std::string name;
  std::string data;
  unsigned type = AE_IFREG;
  std::string hard_link;  // set: a hard link to this name
  // Lets bundle_of give the member a new number when entries are inserted; left empty, the member
  // keeps the name it was given.
  std::string entry;      // the entry whose data it is, when it is one
};

// A pax tar of `members`, as bytes.
std::string tar_of(const std::vector<Member>& members) {
  std::string bytes;
  archive* tar = archive_write_new();
  archive_write_set_format_pax_restricted(tar);
  archive_write_add_filter_none(tar);
  // A last block size of 1 keeps libarchive from padding the output to a full block.
  archive_write_set_bytes_in_last_block(tar, 1);
  archive_write_open(
      tar, &bytes, nullptr,
      [](archive*, void* client, const void* data, size_t length) -> la_ssize_t {
        // The client pointer is the address of `bytes`. Returning the full length tells libarchive
        // that the whole piece was taken.
        static_cast<std::string*>(client)->append(static_cast<const char*>(data), length);
        return static_cast<la_ssize_t>(length);
      },
      nullptr);
  for (const Member& member : members) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, member.name.c_str());
    archive_entry_set_filetype(entry, member.type);
    archive_entry_set_perm(entry, 0644);
    if (!member.hard_link.empty()) archive_entry_set_hardlink(entry, member.hard_link.c_str());
    // The size goes into the header, so it has to be set before the header is written. It is taken
    // from the data itself, which keeps the tar consistent even where a case makes it disagree
    // with the manifest.
    archive_entry_set_size(entry, static_cast<la_int64_t>(member.data.size()));
    archive_write_header(tar, entry);
    archive_write_data(tar, member.data.data(), member.data.size());
    archive_entry_free(entry);
  }
  // Closing writes the end of the archive through the callback, so it must come before `bytes` is
  // returned.
  archive_write_close(tar);
  archive_write_free(tar);
  return bytes;
}

// `plain` as one zstd frame, fast, with the window `window_log` (given in
// pieces, so that zstd does not shrink the window to the content).
std::string compressed(const std::string& plain, int window_log = 20) {
  ZSTD_CCtx* context = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(context, ZSTD_c_compressionLevel, 1);
  ZSTD_CCtx_setParameter(context, ZSTD_c_windowLog, window_log);
  std::string out(ZSTD_compressBound(plain.size()) + 64, '\0');
  ZSTD_outBuffer output{out.data(), out.size(), 0};
  ZSTD_inBuffer input{plain.data(), plain.size(), 0};
  ZSTD_compressStream2(context, &output, &input, ZSTD_e_continue);
  ZSTD_inBuffer none{nullptr, 0, 0};
  // The return value tells how much is still to be flushed; zero means the frame is complete.
  while (ZSTD_compressStream2(context, &output, &none, ZSTD_e_end) != 0) {
  }
  ZSTD_freeCCtx(context);
  // The buffer was sized up front from the compression bound, so it is cut here to the bytes
  // really produced.
  out.resize(output.pos);
  return out;
}

// The bundle of `manifest` and `data`, each data member renamed to the
// member of its entry (entries put into the manifest move the others on);
// `raw` replaces the text "RAW-NAME" in the manifest's JSON, for bytes JSON
// can't be made to hold.
std::string bundle_of(const json& manifest, std::vector<Member> data, const std::string& raw = {}) {
  const json& entries = manifest["entries"];
  // A data member is named after the index of its entry. If a link inserted in front moves an
  // entry from index 3 to 4, its member must take the name for 4. Where two entries share a name,
  // the later one wins.
  for (Member& member : data) {
    for (std::size_t i = 0; i < entries.size(); ++i) {
      if (!member.entry.empty() && entries[i][0] == member.entry) member.name = tree::manifest_member_name(i);
    }
  }
  std::string text = manifest.dump();
  // The swap comes after the dump because dumping throws on a string that is not UTF-8. The 8 is
  // the length of the placeholder; a manifest without it stays as it is, even when `raw` is given.
  if (const std::size_t at = text.find("RAW-NAME"); at != std::string::npos) text.replace(at, 8, raw);
  // The format member comes first, then the manifest, then the data in the order given, so a case
  // can reorder the data simply by reordering its vector.
  std::vector<Member> members{{tree::kFormatMember, std::string(tree::kFormatText)}, {tree::kManifestMember, text}};
  members.insert(members.end(), data.begin(), data.end());
  return compressed(tar_of(members));
}

// Two small trees, the good bundles between them, and one of these taken apart into manifest and
// data members for a case to change. Fields are initialised in the order declared, so `dir` must
// stay ahead of the paths made from it.
struct Fixture {
  TempDir dir;
  std::string old_dir = dir.file("old");
  std::string new_dir = dir.file("new");
  std::string work = dir.file("work");
  std::string outside = dir.file("outside");
  json manifest;
  std::vector<Member> data;  // the data members of the good bundle
  std::string good;
  std::string solid;

  Fixture() {
    tree_put(old_dir, "keep", "keep\n");
    tree_put(old_dir, "data/x", tree_noise(30000, 1));
    tree_put(old_dir, "sub/y", "y\n");
    tree_put(new_dir, "keep", "keep\n");
    tree_put(new_dir, "data/x", tree_edited(tree_noise(30000, 1), 2));
    tree_put(new_dir, "added", "added\n");
    tree_put(new_dir, "sub/y", "y\n");
    tree_put(new_dir, "sub/z", "z\n");
    // This folder lies beside the tree, as the place where an escaping entry would land; the tests
    // check that it stays unchanged.
    tree_put(outside, "secret", "outside the tree\n");
    // Each file's data in a member of its own, for the cases that move
    // members about; the solid frame has its own cases.
    good = make_bundle(old_dir, new_dir, 1, {}, false);
    solid = make_bundle(old_dir, new_dir);
    tree_copy(old_dir, work);
    // The good bundle's parts, to build bad ones from.
    tree::MemoryBundleInput input(good);
    tree::BundleReader reader(input, "good");
    manifest = json::parse(reader.manifest_text());
    reader.limit_rest(1u << 30);
    for (std::size_t i = 0; i < manifest["entries"].size(); ++i) {
      // [NAME, OP, OLD, NEW, (SOURCE,) DATA]: DATA is [ENC] (the new file's
      // size) or [ENC, SIZE].
      const json& entry = manifest["entries"][i];
      // Only these two operations have a data member to read. The index still counts the other
      // entries, so member numbers can have gaps.
      if (entry[1] != "add" && entry[1] != "patch") continue;
      // A patch has SOURCE in front of DATA, which moves DATA from index 4 to index 5.
      const json& data_field = entry[entry[1] == "add" ? 4 : 5];
      const std::uint64_t size =
          data_field.size() == 2 ? data_field[1].get<std::uint64_t>() : entry[3][2].get<std::uint64_t>();
      const std::string name = tree::manifest_member_name(i);
      reader.expect_member(name, size);
      data.push_back({name, reader.read_member(size)});
      data.back().entry = entry[0].get<std::string>();
    }
  }

  // The reference points into the manifest's array, so inserting another entry makes it stale.
  json& entry(const std::string& path) {
    for (json& item : manifest["entries"]) {
      if (item[0] == path) return item;
    }
    throw std::runtime_error("no entry " + path);
  }
};

// A link needs no data member, since its target stands in the manifest. The null is the OLD field:
// the name had nothing in the old tree.
json link_entry(const std::string& path, const std::string& target) {
  return json::array({path, "link", nullptr, json::array({"link", target})});
}

// Puts `entry` into the manifest in name order, and returns the manifest.
void insert_sorted(json& manifest, const json& entry) {
  json& entries = manifest["entries"];
  // Stops at the first name that is not smaller, so an entry whose name is already present lands
  // directly before its twin.
  std::size_t at = 0;
  while (at < entries.size() && entries[at][0].get<std::string>() < entry[0].get<std::string>()) ++at;
  entries.insert(entries.begin() + static_cast<std::ptrdiff_t>(at), entry);
}

// One row of the table. `detail` is checked for each case, `rule` only when it is not none. `name`
// becomes part of the test's name, so it must be unique and keep to letters, digits and
// underscores.
struct HostileCase {
  const char* name;
  ErrorDetail detail;
  // For a name refused: the rule it breaks.
  ErrorDetail rule;
  // Makes the hostile bundle from the fixture (whose work tree it may also
  // change first).
  std::function<std::string(Fixture&)> make;
};

// GoogleTest finds this by argument-dependent lookup and prints the case name instead of the raw
// bytes of the struct.
void PrintTo(const HostileCase& hostile, std::ostream* out) { *out << hostile.name; }

// A bundle whose manifest has one more entry: `path`, added, with no data
// member needed (a link) or refused before its data matters.
std::function<std::string(Fixture&)> with_name(const std::string& path) {
  // The path is captured by value because the returned function runs long after the argument is
  // gone.
  return [path](Fixture& f) {
    bool utf8 = true;
    try {
      (void)json(path).dump();
    } catch (const json::exception&) {
      // The dump threw, so the name is not UTF-8. The placeholder goes into the manifest in its
      // place and bundle_of puts the raw bytes in afterwards.
      utf8 = false;
    }
    // The target is a file that exists at the root of the tree, so what the case tests is the
    // entry's name and not where the link leads.
    insert_sorted(f.manifest, link_entry(utf8 ? path : "RAW-NAME", "keep"));
    return bundle_of(f.manifest, f.data, path);
  };
}

const HostileCase kCases[] = {
    {"absolute_name", ErrorDetail::bundle_unsafe_name, ErrorDetail::name_absolute, with_name("/etc/evil")},
    {"dot_dot", ErrorDetail::bundle_unsafe_name, ErrorDetail::name_dot_component,
     with_name("sub/../../outside/secret")},
    {"backslash", ErrorDetail::bundle_unsafe_name, ErrorDetail::name_holds_backslash, with_name("sub\\..\\evil")},
    {"nul", ErrorDetail::bundle_unsafe_name, ErrorDetail::name_holds_nul, with_name(std::string("ev\0il", 5))},
    {"control_character", ErrorDetail::bundle_unsafe_name, ErrorDetail::name_holds_control, with_name("ev\x1bil")},
    {"windows_device", ErrorDetail::bundle_unsafe_name, ErrorDetail::name_device, with_name("sub/NUL.txt")},
    {"windows_device_com", ErrorDetail::bundle_unsafe_name, ErrorDetail::name_device, with_name("com1")},
    {"drive_or_stream", ErrorDetail::bundle_unsafe_name, ErrorDetail::name_holds_colon, with_name("c:evil")},
    {"trailing_dot", ErrorDetail::bundle_unsafe_name, ErrorDetail::name_trailing_dot, with_name("evil.")},
    // Not UTF-8 is not JSON either: the manifest as a whole is refused.
    {"not_utf8", ErrorDetail::manifest_not_json, ErrorDetail::none, with_name("\xff\xfe")},
    {"duplicate_entry", ErrorDetail::bundle_unsafe_name, ErrorDetail::name_listed_twice,
     [](Fixture& f) {
       // The copy takes the index i of the original, which moves to i + 1. bundle_of then names
       // the data member for i + 1, so both entries are there but only one has data.
       insert_sorted(f.manifest, f.entry("added"));
       return bundle_of(f.manifest, f.data);
     }},
    {"link_out_of_the_tree", ErrorDetail::bundle_link_leaves, ErrorDetail::none,
     [](Fixture& f) {
       // Seen from "sub", the first ".." reaches the root of the tree and the second leaves it,
       // ending at the folder beside it.
       insert_sorted(f.manifest, link_entry("sub/evil", "../../outside"));
       return bundle_of(f.manifest, f.data);
     }},
    {"absolute_link", ErrorDetail::bundle_link_leaves, ErrorDetail::none,
     [](Fixture& f) {
       insert_sorted(f.manifest, link_entry("evil", f.outside));
       return bundle_of(f.manifest, f.data);
     }},
    {"link_out_through_another_link", ErrorDetail::bundle_link_leaves, ErrorDetail::none,
     [](Fixture& f) {
       insert_sorted(f.manifest, link_entry("a", "."));
       // Read as text, "a/.." comes back to the root. Resolved on disk, "a" is the root itself and
       // ".." steps out to its parent, so a check of each target's text alone would miss this.
       insert_sorted(f.manifest, link_entry("b", "a/.."));
       return bundle_of(f.manifest, f.data);
     }},
    {"entry_beneath_a_link_of_the_bundle", ErrorDetail::bundle_link_beneath_link, ErrorDetail::none,
     [](Fixture& f) {
       insert_sorted(f.manifest, link_entry("l", "sub"));
       // "l" leads to "sub", so "l/evil" would be written through the link. Its own target stays
       // inside the tree, which leaves the position beneath a link as the reason for refusal.
       insert_sorted(f.manifest, link_entry("l/evil", "../keep"));
       return bundle_of(f.manifest, f.data);
     }},
    {"entry_beneath_a_link_of_the_tree", ErrorDetail::bundle_beneath_link_or_file, ErrorDetail::none,
     [](Fixture& f) {
       // The tree's folder "sub" is a link out of it here: the bundle's new
       // "sub/z" must not land outside.
       tree_remove(f.work, "sub");
       tree_link(f.work, "sub", f.outside);
       // The bundle is the good one, unchanged: the refusal has to come from looking at the tree
       // it is applied to.
       return f.good;
     }},
    {"member_is_a_hard_link", ErrorDetail::bundle_member_not_file, ErrorDetail::none,
     [](Fixture& f) {
       std::vector<Member> data = f.data;
       data.front().hard_link = "quorvanta-tree";
       // A hard link has no content of its own, so the size in its header must be zero.
       data.front().data.clear();
       return bundle_of(f.manifest, data);
     }},
    {"member_is_a_device", ErrorDetail::bundle_member_not_file, ErrorDetail::none,
     [](Fixture& f) {
       std::vector<Member> data = f.data;
       data.front().type = AE_IFCHR;
       data.front().data.clear();
       return bundle_of(f.manifest, data);
     }},
    {"member_the_manifest_does_not_name", ErrorDetail::bundle_member_unnamed, ErrorDetail::none,
     [](Fixture& f) {
       std::vector<Member> data = f.data;
       // With no entry set, bundle_of leaves this name alone. The member comes after all the data
       // the manifest accounts for.
       data.push_back({"data/000099", "extra"});
       return bundle_of(f.manifest, data);
     }},
    {"member_named_out_of_order", ErrorDetail::bundle_member_unnamed, ErrorDetail::none,
     [](Fixture& f) {
       std::vector<Member> data = f.data;
       // Each member keeps the name and data that belong together, since bundle_of names it by its
       // entry; only the order in the tar is wrong.
       std::swap(data.front(), data.back());
       return bundle_of(f.manifest, data);
     }},
    {"size_disagrees_with_manifest", ErrorDetail::bundle_member_size_differs, ErrorDetail::none,
     [](Fixture& f) {
       std::vector<Member> data = f.data;
       // One byte less than the manifest states. tar_of writes the shorter size into the header,
       // so the tar is sound in itself and only the two sizes disagree.
       data.back().data.pop_back();
       return bundle_of(f.manifest, data);
     }},
    {"data_of_another_file", ErrorDetail::bundle_files_rebuilt_differ, ErrorDetail::none,
     [](Fixture& f) {
       std::vector<Member> data = f.data;
       for (Member& member : data) {
         // The replacement is six bytes long as well, so the sizes still agree and the difference
         // shows only in the content of the rebuilt file.
         if (member.data == "added\n") member.data = "ADDED\n";
       }
       return bundle_of(f.manifest, data);
     }},
    {"old_files_of_another_tree", ErrorDetail::tree_needed_files_differ, ErrorDetail::none,
     [](Fixture& f) {
       // Each file has its recorded size and tag, but together not the
       // recorded digest.
       f.manifest["old_files"] = std::string(64, 'e');
       return bundle_of(f.manifest, f.data);
     }},
    {"operation_that_does_not_fit", ErrorDetail::manifest_operation_misfit, ErrorDetail::none,
     [](Fixture& f) {
       f.entry("added")[1] = "delete";
       // Without DATA the entry has four fields, NAME, OP, OLD and NEW. It now asks to delete a
       // file that the old tree doesn't have, while NEW still describes one.
       f.entry("added").erase(4);  // its data
       return bundle_of(f.manifest, f.data);
     }},
    {"manifest_too_large", ErrorDetail::bundle_manifest_size, ErrorDetail::none,
     [](Fixture&) {
       // The manifest is one byte over 64 MiB, 67108865 spaces, which compress to very little.
       return compressed(tar_of({{tree::kFormatMember, std::string(tree::kFormatText)},
                                 {tree::kManifestMember, std::string((64u << 20) + 1, ' ')}}));
     }},
    {"decompression_bomb", ErrorDetail::bundle_bomb, ErrorDetail::none,
     [](Fixture& f) {
       // The 200 MiB of zeros follow the end of the tar but lie inside the same zstd frame, so a
       // small bundle unpacks to a great deal. The fixture must supply at least three data members
       // for this.
       return compressed(tar_of({{tree::kFormatMember, std::string(tree::kFormatText)},
                                 {tree::kManifestMember, f.manifest.dump()},
                                 f.data[0],
                                 f.data[1],
                                 f.data[2]}) +
                         std::string(200u << 20, '\0'));
     }},
    {"window_too_large", ErrorDetail::bundle_window_too_large, ErrorDetail::none,
     [](Fixture& f) {
       // A window log of 30 declares a window of 1 GiB, against 1 MiB for the default of 20. The
       // content is small; it is the frame header that asks for the memory.
       return compressed(
           tar_of({{tree::kFormatMember, std::string(tree::kFormatText)}, {tree::kManifestMember, f.manifest.dump()}}),
           30);
     }},
    {"bytes_after_the_end", ErrorDetail::bundle_bytes_after_end, ErrorDetail::none,
     [](Fixture& f) { return f.good + "x"; }},
    {"second_frame_after_the_end", ErrorDetail::bundle_bytes_after_end, ErrorDetail::none,
     [](Fixture& f) { return f.good + compressed("more"); }},
    {"other_version", ErrorDetail::bundle_version_unknown, ErrorDetail::none,
     [](Fixture& f) {
       // No data members follow, as the version is expected to be refused before they would
       // matter.
       return compressed(tar_of(
           {{tree::kFormatMember, "quorvanta tree bundle\nversion 9\n"}, {tree::kManifestMember, f.manifest.dump()}}));
     }},
    {"not_compressed", ErrorDetail::bundle_not_zstd, ErrorDetail::none,
     [](Fixture& f) {
       // A bare tar, with no zstd frame around it.
       return tar_of({{tree::kFormatMember, std::string(tree::kFormatText)}, {"x", f.manifest.dump()}});
     }},
    {"empty", ErrorDetail::bundle_empty, ErrorDetail::none, [](Fixture&) { return std::string(); }},
};

class TreeHostile : public ::testing::TestWithParam<HostileCase> {};

TEST_P(TreeHostile, IsRefusedWithNothingChanged) {
  Fixture f;
  // The bundle is made before the snapshots are taken, because a case may change the work tree
  // while making it.
  const std::string bundle = GetParam().make(f);
  const TreeSnapshot before = tree_snapshot(f.work);
  const TreeSnapshot outside = tree_snapshot(f.outside);
  // Both ways run on the same tree, in place first and then with a separate target. The second run
  // relies on the first having changed nothing, which is checked at the end of each turn.
  for (bool beside : {false, true}) {
    tree::ApplyOptions options;
    if (beside) options.to = f.dir.file("to");
    try {
      apply_bundle(f.work, bundle, options);
      // This records the failure without returning, so the checks of the trees below still run and
      // show what was changed.
      ADD_FAILURE() << "applied" << (beside ? " with --to" : "");
    } catch (const Error& error) {
      EXPECT_EQ(error.detail(), GetParam().detail) << error.what();
      if (GetParam().rule != ErrorDetail::none) {
        // The count is asserted, not just expected, because the next line reads the first part.
        ASSERT_EQ(error.parts().size(), 1u);
        EXPECT_EQ(error.parts()[0].detail, GetParam().rule);
      }
    }
    EXPECT_EQ(tree_differences(before, tree_snapshot(f.work)), "");
    EXPECT_EQ(tree_differences(outside, tree_snapshot(f.outside)), "");
    // "to" is not in the list: a refused bundle must leave neither the target folder nor a working
    // file beside the tree.
    EXPECT_EQ(f.dir.entries(), (std::vector<std::string>{"new", "old", "outside", "work"}));
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, TreeHostile, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<HostileCase>& param) { return param.param.name; });

TEST(TreeHostileTruncated, EveryCutOfABundleIsRefusedWithNothingChanged) {
  Fixture f;
  const TreeSnapshot before = tree_snapshot(f.work);
  // Makes sure that the loop covers two different layouts and not the same bytes twice.
  ASSERT_NE(f.solid, f.good);
  for (const std::string& bundle : {f.good, f.solid}) {
    // Runs from the empty bundle to one that lacks only its last byte; the whole bundle is left
    // out, since it would apply.
    for (std::size_t length = 0; length < bundle.size(); ++length) {
      try {
        apply_bundle(f.work, bundle.substr(0, length));
        ADD_FAILURE() << "a bundle cut to " << length << " of " << bundle.size() << " bytes was applied";
      } catch (const Error& error) {
        // Where the cut falls decides which of the two codes comes back, so either is accepted.
        EXPECT_TRUE(error.code() == ErrorCode::damaged || error.code() == ErrorCode::not_a_patch)
            << length << ": " << error.what();
      }
    }
  }
  // One comparison is enough for all the cuts, as they all ran on this same tree.
  EXPECT_EQ(tree_differences(before, tree_snapshot(f.work)), "");
  EXPECT_EQ(f.dir.entries(), (std::vector<std::string>{"new", "old", "outside", "work"}));
}

}  // namespace
}  // namespace quorvanta::testing
