// The manifest of a bundle: what the update changes, as JSON.
//
//   {
//     "format": "quorvanta-tree", "version": 1,
//     "ignore": [GLOB, ...],                     the patterns the trees were read with
//     "old_tree": SUMMARY, "new_tree": SUMMARY,  each {"digest": SHA256, "files": N,
//                                                "folders": N, "links": N, "bytes": N}
//     "old_files": SHA256, "new_files": SHA256,  what the update reads and writes (below)
//     "entries": [ENTRY, ...],                   by name, each name once
//     "solid": {"member": "data/solid", "size": N}  when an entry is "solid"
//   }
//
// An entry is a list, its fields by position, those after the states set by
// its operation (a bundle lists many entries; their fields are not named
// again in each):
//
//   ENTRY  = [NAME, OP, OLD, NEW]                    mode, delete, mkdir, rmdir, link
//          | [NAME, "add", OLD, NEW, DATA]           a new file shipped whole or in the solid frame
//          | [NAME, "patch", OLD, NEW, SOURCE, DATA] a new file from a delta of SOURCE
//          | [NAME, "copy", OLD, NEW, SOURCE]        a new file whose content an old file has
//   STATE  = null                                    nothing there
//          | ["folder", MODE] | ["link", TARGET]
//          | ["file", MODE, SIZE, TAG]               a file of the old tree
//          | ["file", MODE, SIZE]                    a file of the new tree
//   SOURCE = [NAME, SIZE, TAG]: the old file the content comes from; null for
//            a patch of the entry's own old file
//   DATA   = ["whole"] | ["solid"] | [ENC, SIZE]     ENC: "quorvanta" or "zstd" (tree_delta.h)
//   MODE   = the permission bits in octal ("644"); TAG = 16 hex digits (tree_hash.h)
//
// Only what changes is listed: the files an update leaves alone are covered
// by the digests of the two whole trees (tree_scan.h). A file of either
// tree is known by its size and its tag, and the files together by a whole
// digest: "old_files" is the SHA-256 of, for every old file the update
// reads, replaces or removes (each entry's old file, each source), once
// each in name order, its name, a NUL byte and its SHA-256; "new_files" the
// same of every new file of an entry (the entries' new files, in their
// order). Applying checks each file by its size and tag, which names the
// files that differ, and then the whole digests, which nothing short of
// the same files passes: per-file digests, which do not compress, would
// make the manifest of a small update several times larger.
//
// The data of entry number I (from 0) is the bundle member "data/" + I in
// six digits or more, except for "solid" entries: their new files, in
// manifest order, are the content of the one zstd frame in the member
// "data/solid", compressed with the sources of those entries (each name
// once, in manifest order, back to back) as its prefix; the size of a
// solid or whole entry's data is its new file's.
//
// A plan (tree_plan.h) carries the manifest in its full form: a file's
// whole SHA-256 in the place of its tag, the new files' as well, and no
// "old_files" or "new_files", which are made from them when the bundle is
// written.
//
// `manifest_parse` is the gate for a bundle from outside: it refuses any
// manifest whose fields have the wrong types, whose names are not safe
// (tree_names.h) or repeat, whose operations do not fit their old and new
// states, or whose links leave the tree or whose entries lie beneath a link
// of the new tree.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "tree/tree_delta.h"
#include "tree/tree_hash.h"
#include "tree/tree_scan.h"

namespace quorvanta::tree {

inline constexpr std::uint32_t kManifestVersion = 1;

enum class Operation { add, patch, copy, mode, remove, make_folder, remove_folder, link };

const char* operation_name(Operation operation);

struct EntryState {
  EntryKind kind = EntryKind::absent;
  std::uint32_t mode = 0;
  std::uint64_t size = 0;
  Digest digest{};  // a file's, where it is known: read from a tree or a plan, not from a bundle
  FileTag tag = 0;  // a file's; from a bundle only an old file's
  std::string target;

  bool operator==(const EntryState&) const = default;
};

EntryState state_of(const TreeEntry& entry);

struct ManifestEntry {
  std::string name;
  Operation operation = Operation::add;
  EntryState old_state;
  EntryState new_state;
  // copy and patch: the old file the content comes from.
  std::string source;
  std::uint64_t source_size = 0;
  Digest source_digest{};  // where it is known, as a state's digest
  FileTag source_tag = 0;
  // add and patch: the member that carries the data.
  DeltaEncoding encoding = DeltaEncoding::whole;
  std::uint64_t data_size = 0;

  bool has_data() const { return operation == Operation::add || operation == Operation::patch; }
  // The data is a member of its own (not a part of the solid frame).
  bool has_member() const { return has_data() && encoding != DeltaEncoding::solid; }
  bool has_source() const { return operation == Operation::copy || operation == Operation::patch; }
};

struct TreeSummary {
  Digest digest{};
  std::uint64_t files = 0;
  std::uint64_t folders = 0;
  std::uint64_t links = 0;
  std::uint64_t bytes = 0;
};

TreeSummary summary_of(const std::vector<TreeEntry>& entries);

struct Manifest {
  std::vector<std::string> ignore;
  TreeSummary old_tree;
  TreeSummary new_tree;
  Digest old_files{};  // the header says over what; set by manifest_seal or read
  Digest new_files{};
  std::vector<ManifestEntry> entries;
  std::uint64_t solid_size = 0;  // the solid frame's bytes; 0: there is none
};

inline constexpr const char* kSolidMember = "data/solid";
// The solid frame's content, and its prefix, are at most this large: it
// is decoded in memory.
inline constexpr std::uint64_t kSolidLimit = 256u << 20;

// The old files whose bytes, back to back, are the solid frame's prefix.
std::vector<std::string> manifest_solid_sources(const Manifest& manifest);

// The member name of entry `index`'s data.
std::string manifest_member_name(std::size_t index);

// The names of the old files the update reads, replaces or removes, once
// each, in name order: those "old_files" covers.
std::vector<std::string> manifest_old_files(const Manifest& manifest);

// SHA-256 over each name and its digest, as "old_files" and "new_files"
// are made (`digest_of(name)` gives each file's digest).
Digest manifest_files_digest(const std::vector<std::string>& names,
                             const std::function<const Digest&(const std::string&)>& digest_of);

// Sets "old_files" and "new_files" from the files' digests, which the
// manifest must know (one made from trees or read from a plan).
void manifest_seal(Manifest& manifest);

enum class ManifestForm {
  bundle,  // tags and the whole digests of the files together
  plan,    // each file's whole digest
};

// The manifest as JSON text (always the same bytes for the same manifest).
std::string manifest_format(const Manifest& manifest, ManifestForm form = ManifestForm::bundle);

// The manifest `text` holds. Throws Error naming `bundle` for anything the
// header above says is refused: not_a_patch for a manifest of another kind
// or version, damaged for the rest (a manifest_ detail naming the field, or
// bundle_unsafe_name, bundle_link_leaves, bundle_link_beneath_link).
Manifest manifest_parse(std::string_view text, std::string_view bundle, ManifestForm form = ManifestForm::bundle);

}  // namespace quorvanta::tree
