// The manifest of a bundle: what the update changes, as JSON.
//
//   {
//     "format": "quorvanta-tree", "version": 1,
//     "ignore": [GLOB, ...],                     the patterns the trees were read with
//     "old_tree": SUMMARY, "new_tree": SUMMARY,  each {"digest": SHA256, "files": N,
//                                                "folders": N, "links": N, "bytes": N}
//     "entries": [ENTRY, ...],                   by name, each name once
//     "solid": {"member": "data/solid", "size": N}  when an entry is "solid"
//   }
//
//   ENTRY = {"path": NAME, "op": OP, "old": STATE, "new": STATE,
//            "source": {"path": NAME, "size": N, "sha256": SHA256},  copy and patch only
//            "data": {"member": MEMBER, "encoding": ENC, "size": N}}  add and patch only
//   STATE = {"type": "absent"} | {"type": "folder", "mode": "755"}
//         | {"type": "file", "mode": "644", "size": N, "sha256": SHA256}
//         | {"type": "link", "target": TEXT}
//   OP    = "add" | "patch" | "copy"      a file with new content, whole, from a delta
//                                         or copied from an old file of the same content
//         | "mode"                        same content (or folder), another mode
//         | "delete" | "mkdir" | "rmdir" | "link"
//   ENC   = "whole" | "quorvanta" | "zstd" | "solid"   (tree_delta.h)
//
// Only what changes is listed: the files an update leaves alone are covered
// by the digests of the two whole trees (tree_scan.h). The data of entry
// number I (from 0) is the bundle member "data/" + I in six digits or more,
// except for "solid" entries: their new files, in manifest order, are the
// content of the one zstd frame in the member "data/solid", compressed with
// the sources of those entries (each name once, in manifest order, back to
// back) as its prefix; the "size" of a solid entry's data is its new file's.
//
// `manifest_parse` is the gate for a bundle from outside: it refuses any
// manifest whose fields have the wrong types, whose names are not safe
// (tree_names.h) or repeat, whose operations do not fit their old and new
// states, or whose links leave the tree or whose entries lie beneath a link
// of the new tree.
#pragma once

#include <cstdint>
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
  Digest digest{};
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
  Digest source_digest{};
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

// The manifest as JSON text (always the same bytes for the same manifest).
std::string manifest_format(const Manifest& manifest);

// The manifest `text` holds. Throws Error naming `bundle` for anything the
// header above says is refused: not_a_patch for a manifest of another kind
// or version, damaged for the rest (a manifest_ detail naming the field, or
// bundle_unsafe_name, bundle_link_leaves, bundle_link_beneath_link).
Manifest manifest_parse(std::string_view text, std::string_view bundle);

}  // namespace quorvanta::tree
